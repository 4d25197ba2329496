// Items that fell due while the station was not running: worked out at start-up from the
// schedule files, so that the journal can name each one. Nothing here acts on an item.
#pragma once

#include "config/DateTimeText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class AudioCollection;

struct MissedItem {
    LDateTime at = 0; // the second it fell due
    std::string name; // the audio file
    int item = -1;    // its [sch n] number
    int32_t type = 0;
};

// Every second in (from, to] on which an item of the collection's files falls due, oldest
// first, as the scheduler would have met them: once items on their date, regular items at
// their time of day on their weekdays within commence and expire. At most `limit` are kept
// (the newest are dropped); `more` counts them.
std::vector<MissedItem> MissedItems(const AudioCollection& collection, LDateTime from, LDateTime to,
                                    size_t limit, size_t* more = nullptr);

// The type's word for the journal: "play once", "record regular", ...
const char* ItemTypeWord(int32_t type);
