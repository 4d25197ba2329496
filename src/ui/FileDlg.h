// File Properties: one audio file's record format, its AutoTrim switch and its automation
// control modes, in the [file] section of its schedule file. Writing creates the schedule file,
// which is how a new audio file joins the collection.
#pragma once

#include "config/LDatFile.h"
#include "ui/PopupDialogBox.h"

#include <string>

namespace ui {

class FileDlg : public LPopupDialogBox {
public:
    static constexpr int defaultFormatId = 101, specifyFormatId = 102, sampleRateId = 103;
    static constexpr int monoId = 104, stereoId = 105, sampleRateLabelId = 106,
                         channelsLabelId = 107;
    static constexpr int autoTrimId = 112, automatedRecordId = 110, automatedPlayId = 111;

    explicit FileDlg(std::string schedulePath) : file_(std::move(schedulePath)) {}

    // Modal over owner: 1 after OK (the [file] section was written), 2 after Cancel.
    int Run(QWidget* owner);

    void Init() override;
    bool Ok() override;
    void Help() override;
    void UpdateControls() override;

private:
    LDatFile file_; // flushed when the dialog goes
};

// The File Properties command (and the end of New File and Load New Wav File): true when the
// [file] section was written, which creates the schedule file.
bool FilePropertiesDialog(QWidget* owner, const std::string& schedulePath);

} // namespace ui
