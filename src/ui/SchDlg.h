// The schedule item dialogs: one per item type, each showing and changing the keys of one
// [sch n] section of a schedule file. OK always closes and writes every key of the type; beside
// each date, time and duration field the dialog shows, as it is typed, what will be stored.
#pragma once

#include "config/DateTimeText.h"
#include "config/LDatFile.h"
#include "ui/PopupDialogBox.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace ui {

class SchDlg : public LPopupDialogBox {
public:
    // Control ids.
    static constexpr int dateId = 101, timeId = 102; // once items: date and its time of day
    static constexpr int timeOfDayId = 101;          // regular items
    static constexpr int firstDayId = 102;           // Mon ... Sun: 102 ... 108
    static constexpr int commenceId = 109, expireId = 110, durationId = 111, deviceId = 112;

    ~SchDlg() override = default;

    // Modal over owner: 1 after OK, 2 after Cancel.
    int Run(QWidget* owner);

    void Init() override;
    bool Ok() override;
    void Command(int id, int code) override;

    int32_t type() const { return type_; }
    // The texts the previews show for a value.
    static QString ShownDateTime(LDateTime v);
    static QString ShownDuration(LDuration d);

protected:
    SchDlg(int32_t type, std::string path, int item);

private:
    // The values OK stores from the fields as they are now.
    LDateTime DateOfFields() const;
    LDateTime RangeDateOfField(int id, LDateTime start, const char* timeText) const;
    void UpdatePreviews();
    QString FieldText(int id) const;
    void SetFieldText(int id, const std::string& text);
    void SetPreview(int id, const QString& text);

    int32_t type_;
    LDatFile file_; // flushed when the dialog goes
    std::string section_;
    // The values Init showed: the parsers start from them, so a field the typed text leaves out
    // (a date typed without its year) keeps what was shown.
    LDateTime shownDate_ = 0;
    LDateTime shownCommence_ = 0;
    LDateTime shownExpire_ = 0;
};

class SchDlgPlayOnce : public SchDlg {
public:
    SchDlgPlayOnce(std::string path, int item);
};
class SchDlgPlayRegular : public SchDlg {
public:
    SchDlgPlayRegular(std::string path, int item);
};
class SchDlgRecordOnce : public SchDlg {
public:
    SchDlgRecordOnce(std::string path, int item);
};
class SchDlgRecordRegular : public SchDlg {
public:
    SchDlgRecordRegular(std::string path, int item);
};
class SchDlgDelete : public SchDlg {
public:
    SchDlgDelete(std::string path, int item);
};

// The template of an item type ("6" ... "10"), or null for a type without a dialog.
const char* ScheduleItemTemplate(int32_t type);

// The dialog of an item type, or null for a type without one.
std::unique_ptr<SchDlg> MakeScheduleItemDialog(int32_t type, const std::string& path, int n);

// Edit item: opens the dialog of [sch n]'s type over owner; true after OK. Any other type opens
// nothing and is not confirmed. After OK the caller refreshes its lists selecting n.
bool EditScheduleItem(QWidget* owner, const std::string& path, int n);
// New item of type 1 ... 5: takes the lowest free n, writes its type and runs its dialog.
// Returns n after OK; -1 when no number is free (nothing said) or the dialog was cancelled,
// which leaves [sch n] retired (type -1) so the items after it stay reachable.
int NewScheduleItemDialog(QWidget* owner, const std::string& path, int32_t type);

} // namespace ui
