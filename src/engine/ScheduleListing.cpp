#include "engine/ScheduleListing.h"

#include "engine/AudioCollection.h"

std::string ScheduleListingHeading() {
    return "Kelvora Schedules\n";
}

std::vector<std::string> ScheduleListingBlocks(AudioCollection& collection) {
    std::vector<std::string> blocks;
    const size_t files = collection.files().size();
    blocks.reserve(files);
    for (size_t f = 0; f < files; ++f) {
        std::string block = "\n[" + collection.files()[f] + "]\n";
        for (const ScheduleRow& row : collection.ScheduleRowsOf(f, -1))
            block += row.text + "\n";
        blocks.push_back(std::move(block));
    }
    if (files > 0) {
        for (size_t row = 0; row < files; ++row)
            collection.SetFileSelected(int(row), row + 1 == files);
        collection.RefreshSchedule(-1);
    }
    return blocks;
}
