#pragma once

#include <string_view>

// Common English function words that say little about what a passage is
// about. Takes a lower-cased word; apostrophes as U+0027.
bool isEnglishStopWord(std::string_view word);
