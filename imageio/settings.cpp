#include "settings.h"

TLvGlobalSettings& LvGlobalSettings() {
  static TLvGlobalSettings settings;
  return settings;
}
