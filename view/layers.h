#pragma once
// The view's layers: the layer model and its merge live in imageio, where the readers that
// deliver layers and compose documents from them reach them too.
#include "layerlist.h"
