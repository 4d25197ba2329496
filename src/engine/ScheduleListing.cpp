/*
 * Turns the schedules of a whole collection into text, one block per file, and hands each block to
 * a callback. The vector form merely gathers those blocks.
 */
#include "engine/ScheduleListing.h"

#include "engine/AudioCollection.h"

std::string ScheduleListingHeading() {
    return "Kelvora Schedules\n";
}

// The block passed to `take` is reused for the next file, so a callback that keeps it must copy
// it.
void ForEachScheduleListingBlock(AudioCollection& collection,
                                 const std::function<void(const std::string& block)>& take) {
    const size_t files = collection.files().size();
    std::string block;
    for (size_t f = 0; f < files; ++f) {
        block = "\n[" + collection.files()[f] + "]\n";
        for (const ScheduleRow& row : collection.ScheduleRowsOf(f, -1))
            block.append(row.text).append("\n");
        take(block);
    }
    if (files > 0) {
        // With three files, rows 0 and 1 are deselected and row 2 selected, then one refresh
        // follows.
        for (size_t row = 0; row < files; ++row)
            collection.SetFileSelected(int(row), row + 1 == files);
        collection.RefreshSchedule(-1);
    }
}

std::vector<std::string> ScheduleListingBlocks(AudioCollection& collection) {
    std::vector<std::string> blocks;
    blocks.reserve(collection.files().size());
    ForEachScheduleListingBlock(collection,
                                [&](const std::string& block) { blocks.push_back(block); });
    return blocks;
}
