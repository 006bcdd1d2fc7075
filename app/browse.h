#pragma once
// What the program offers to open and in which order: the extensions the registry reads,
// the pictures of a folder in natural name order, and the "name::N" form.
#include <QString>
#include <QStringList>

// "page10" after "page9": runs of digits compare by value, the rest without regard to case;
// names equal that way are ordered by their text, so the order is total.
int LvNaturalCompare(const QString& a, const QString& b);

// True when the registry knows the name's extension as a format it reads.
bool LvIsPictureName(const QString& fileName);
// Every extension (lower case, no dot) of the formats this build reads, in registry order.
QStringList LvReadableExtensions();

// The pictures of a folder (files whose extension the registry reads), natural order.
QStringList LvFolderPictures(const QString& folder);

enum TLvStep { lvsNext, lvsPrevious, lvsFirst, lvsLast };
// The picture a step from `file` reaches in its folder, or an empty string at the end. A
// file that is not (or no longer) in the listing steps from where it would stand.
QString LvStepInFolder(const QString& file, TLvStep step);

// True when the name is an existing file, directly or through links.
bool LvIsExistingFile(const QString& name);

// Splits "name::N" into the name and image N when the whole name is no existing file, the
// name is one and N is decimal (the rule the loading frame uses); otherwise the name stays
// whole and the index is 0.
void LvSplitImageIndex(const QString& full, QString& name, int& index);
