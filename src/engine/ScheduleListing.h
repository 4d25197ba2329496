// The schedules of every file as text: one block per file in files-list order, "[name]" and
// the file's schedule rows as the schedule list shows them. Printing pages these blocks; the
// command line prints them whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

class AudioCollection;

// The heading, then the blocks; lines end in "\n". Leaves the last file selected.
std::string ScheduleListingHeading();
std::vector<std::string> ScheduleListingBlocks(AudioCollection& collection);
// The same blocks one at a time, for a caller that writes each as it comes and keeps none.
void ForEachScheduleListingBlock(AudioCollection& collection,
                                 const std::function<void(const std::string& block)>& take);
