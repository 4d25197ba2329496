#include "engine/ScheduleListing.h"

#include "engine/AudioCollection.h"

std::string ScheduleListingHeading() {
    return "Kelvora Schedules\n";
}

std::vector<std::string> ScheduleListingBlocks(AudioCollection& collection) {
    std::vector<std::string> blocks;
    const int files = int(collection.files().size());
    for (int f = 0; f < files; ++f) {
        for (int row = 0; row < files; ++row)
            collection.SetFileSelected(row, row == f);
        collection.RefreshSchedule(-1);
        std::string block = "\n[" + collection.files()[size_t(f)] + "]\n";
        for (const ScheduleRow& row : collection.scheduleRows())
            block += row.text + "\n";
        blocks.push_back(std::move(block));
    }
    return blocks;
}
