/*
 * Moves the [file] section of one schedule file into the dialog's controls and back. Init reads
 * each key with a default, so a schedule file that does not exist yet opens with usable settings;
 * UpdateControls greys the format fields while the default format is chosen; Ok writes the whole
 * section. Controls are looked up by number, and one absent from the template is skipped when
 * loading.
 */
#include "ui/FileDlg.h"

#include "config/ProfileValues.h"
#include "ui/HelpWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

namespace ui {

namespace {
constexpr const char* kSection = "file";
const char* const kModes[] = {"Scheduled Record Times Only", "Automated or Scheduled"};

// Entry order is the stored value: index 0 is mode 0 and index 1 is mode 1, so kModes cannot be
// reordered without changing what existing files mean.
void FillModes(QComboBox* list, int selected) {
    if (!list) return;
    list->clear();
    for (const char* mode : kModes)
        list->addItem(mode);
    // A stored mode that is neither keeps no entry: the list shows none, and OK stores
    // "Scheduled Record Times Only", which is what the automation reads it as.
    list->setCurrentIndex(selected == 1 ? 1 : selected == 0 ? 0 : -1);
}
// A missing list and a list with no selection (index -1) both count as mode 0.
int SelectedMode(const QComboBox* list) {
    return list && list->currentIndex() == 1 ? 1 : 0;
}
} // namespace

// The dialog is a local, so it and its file_ are gone before the caller acts on the answer. An
// empty path counts as a cancel.
bool FilePropertiesDialog(QWidget* owner, const std::string& schedulePath) {
    if (schedulePath.empty()) return false;
    FileDlg dlg(schedulePath);
    return dlg.Run(owner) == idOk;
}

int FileDlg::Run(QWidget* owner) {
    return RunModal(owner, "11");
}

void FileDlg::Init() {
    const std::string& path = file_.path();
    const bool defaultFormat = ReadProfileBool(path, kSection, "defaultformat", true);
    if (auto* b = ControlAs<QRadioButton>(defaultFormat ? defaultFormatId : specifyFormatId))
        b->setChecked(true);
    if (auto* edit = ControlAs<QLineEdit>(sampleRateId))
        edit->setText(
            QString::fromStdString(ReadProfileText(path, kSection, "samplerate", "44100")));
    const bool stereo = ReadProfileBool(path, kSection, "stereo", true);
    if (auto* b = ControlAs<QRadioButton>(stereo ? stereoId : monoId)) b->setChecked(true);
    if (auto* box = ControlAs<QCheckBox>(autoTrimId))
        box->setChecked(ReadProfileBool(path, kSection, "autotrim", true));
    FillModes(ControlAs<QComboBox>(automatedRecordId),
              ReadProfileInt(path, kSection, "automatedrecord", 0));
    FillModes(ControlAs<QComboBox>(automatedPlayId),
              ReadProfileInt(path, kSection, "automatedplay", 0));
}

void FileDlg::UpdateControls() {
    auto* useDefault = ControlAs<QRadioButton>(defaultFormatId);
    // If the default-format button is missing, the fields stay enabled.
    const bool own = !(useDefault && useDefault->isChecked());
    for (int id : {sampleRateId, monoId, stereoId, sampleRateLabelId, channelsLabelId})
        if (QWidget* w = Control(id)) w->setEnabled(own);
}

bool FileDlg::Ok() {
    const std::string& path = file_.path();
    // QAbstractButton is the common base of radio buttons and check boxes, so one test serves
    // both; a missing control reads as unchecked.
    auto checked = [this](int id) {
        auto* b = qobject_cast<QAbstractButton*>(Control(id));
        return b && b->isChecked();
    };
    auto* rate = ControlAs<QLineEdit>(sampleRateId);
    // Only the default button is stored; the specify button is its opposite. Rate and channels are
    // written even while greyed, so they are still there when the operator switches back.
    WriteProfileText(path, kSection, "defaultformat", checked(defaultFormatId) ? "true" : "false");
    // Cuts the text to 259 UTF-16 units before conversion; letters beyond ASCII can make the
    // stored text longer in bytes.
    WriteProfileText(path, kSection, "samplerate",
                     rate ? rate->text().left(259).toStdString() : "");
    WriteProfileText(path, kSection, "stereo", checked(stereoId) ? "true" : "false");
    WriteProfileText(path, kSection, "autotrim", checked(autoTrimId) ? "true" : "false");
    WriteProfileInt(path, kSection, "automatedrecord",
                    SelectedMode(ControlAs<QComboBox>(automatedRecordId)));
    WriteProfileInt(path, kSection, "automatedplay",
                    SelectedMode(ControlAs<QComboBox>(automatedPlayId)));
    return true;
}

void FileDlg::Help() {
    ShowHelp(help::fileProperties);
}

} // namespace ui
