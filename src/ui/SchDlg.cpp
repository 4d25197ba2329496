/*
 * Shows one schedule item's keys in a dialog and stores them on OK, with one class doing the work
 * for all five item types. The type alone decides, through UsesDate, IsRegularType, UsesDuration
 * and UsesChannel, which controls and keys Init, UpdatePreviews and Ok handle. The previews and Ok
 * turn the fields into values by the same calls, so a change to one conversion must reach both.
 * The functions at the end pick the dialog for an item's type, run it, and retire a new item that
 * was not confirmed.
 */
#include "ui/SchDlg.h"

#include "config/ProfileValues.h"
#include "engine/ScheduleFile.h"
#include "platform/clock/Clock.h"
#include "ui/DeviceList.h"
#include "ui/DialogBuilder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <memory>

namespace ui {

namespace {

// Check box 102 + i holds this weekday bit: Mon ... Sat are bits 1 ... 6, Sun bit 0.
constexpr int32_t DayBit(int i) {
    // Monday (i = 0) gives 2, Saturday (i = 5) gives 64 and Sunday (i = 6) gives 1, so Mon, Wed
    // and Sun together are stored as 2 + 8 + 1 = 11.
    return i == 6 ? 1 : 1 << (i + 1);
}

} // namespace

// The item number is kept only as its section name, which every later read and write uses.
SchDlg::SchDlg(int32_t type, std::string path, int item)
    : type_(type), file_(std::move(path)), section_(ItemSection(item)) {}

SchDlgPlayOnce::SchDlgPlayOnce(std::string path, int item)
    : SchDlg(kPlayOnce, std::move(path), item) {}
SchDlgPlayRegular::SchDlgPlayRegular(std::string path, int item)
    : SchDlg(kPlayRegular, std::move(path), item) {}
SchDlgRecordOnce::SchDlgRecordOnce(std::string path, int item)
    : SchDlg(kRecordOnce, std::move(path), item) {}
SchDlgRecordRegular::SchDlgRecordRegular(std::string path, int item)
    : SchDlg(kRecordRegular, std::move(path), item) {}
SchDlgDelete::SchDlgDelete(std::string path, int item)
    : SchDlg(kScheduledDelete, std::move(path), item) {}

// NewScheduleItemDialog also uses the null result to turn down a type before an item is made for
// it.
const char* ScheduleItemTemplate(int32_t type) {
    switch (type) {
    case kPlayOnce:
        return "9";
    case kPlayRegular:
        return "8";
    case kRecordOnce:
        return "7";
    case kRecordRegular:
        return "6";
    case kScheduledDelete:
        return "10";
    default:
        return nullptr;
    }
}

int SchDlg::Run(QWidget* owner) {
    // The template id becomes a string_view, which must not be built from null, so type_ has to be
    // one of the five types above.
    return RunModal(owner, ScheduleItemTemplate(type_));
}

QString SchDlg::FieldText(int id) const {
    auto* edit = ControlAs<QLineEdit>(id);
    return edit ? edit->text() : QString();
}

void SchDlg::SetFieldText(int id, const std::string& text) {
    if (auto* edit = ControlAs<QLineEdit>(id)) edit->setText(QString::fromStdString(text));
}

void SchDlg::SetPreview(int id, const QString& text) {
    // A field's preview label has the field's id plus a fixed offset; a template without that
    // label simply shows no preview.
    if (auto* label = ControlAs<QLabel>(id + schedulePreviewOffset)) label->setText(text);
}

QString SchDlg::ShownDateTime(LDateTime v) {
    // This test must come before the yearly one, which has no lower bound and would take in zero
    // and negative values too.
    if (v < 1) return QStringLiteral("immediately");
    if (v == kNever) return QStringLiteral("never");
    const QString date = QString::fromStdString(FormatShownDate(v));
    const QString time = QString::fromStdString(FormatTimeOfDate(v));
    // A yearly date carries no weekday, since the same date falls on different weekdays from year
    // to year.
    if (v < kAnnualEnd) return QStringLiteral("%1 %2 yearly").arg(date, time);
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // WeekdayOf counts from Sunday as 0, and its result indexes the table directly.
    return QStringLiteral("%1 %2 %3").arg(weekdays[WeekdayOf(v)], date, time);
}

QString SchDlg::ShownDuration(LDuration d) {
    return QString::fromStdString(FormatDurationTenths(d)).trimmed();
}

void SchDlg::Init() {
    const std::string& path = file_.path();
    if (UsesDate(type_)) {
        // The value is kept as well as shown, because DateOfFields starts from it when it reads
        // the fields back.
        shownDate_ = ReadProfileDate(path, section_, "date", platform::LocalNow());
        SetFieldText(dateId, FormatShownDate(shownDate_));
        SetFieldText(timeId, FormatTimeOfDate(shownDate_));
    }
    // Regular items reuse control ids 101 and 102 for the time of day and the Monday box, where
    // once items have date and time. A type must therefore not count as both, or the two blocks
    // would work on the same controls.
    if (IsRegularType(type_)) {
        SetFieldText(timeOfDayId,
                     FormatTimeOfDay(ReadProfileTime(path, section_, "time", kDefaultItemTime)));
        const int32_t days = ReadProfileInt(path, section_, "days", kEveryDay);
        for (int i = 0; i < 7; ++i)
            if (auto* box = ControlAs<QCheckBox>(firstDayId + i))
                box->setChecked((days & DayBit(i)) != 0);
        shownCommence_ = ReadProfileDate(path, section_, "commence", kImmediate);
        shownExpire_ = ReadProfileDate(path, section_, "expire", kNever);
        SetFieldText(commenceId, FormatShownDate(shownCommence_));
        SetFieldText(expireId, FormatShownDate(shownExpire_));
    }
    if (UsesDuration(type_))
        SetFieldText(durationId, FormatDurationTenths(ReadProfileDuration(
                                     path, section_, "duration", kDefaultRecordDuration)));
    if (UsesChannel(type_)) {
        const bool play = type_ == kPlayOnce || type_ == kPlayRegular;
        // The list names the default device of the item's own direction; -1 is the fallback
        // channel here and in Ok.
        FillDeviceList(ControlAs<QComboBox>(deviceId), play ? DeviceKind::Play : DeviceKind::Record,
                       play ? "[Use Default Play Device]" : "[Use Default Record Device]",
                       ReadProfileInt(path, section_, "chan", -1));
    }
    // Comes last because it reads the filled fields back and needs the three shown values in
    // place.
    UpdatePreviews();
}

// The whole text is read: a field cut short would turn a typed four-digit year into another
// year (07/06/2027 into 2020).
LDateTime SchDlg::DateOfFields() const {
    LDateTime v = shownDate_;
    // Both parsers work on the same v, the first for the date and the second for the time of day,
    // so each field changes its own part of the shown value.
    ParseShownDate(FieldText(dateId).toStdString(), v);
    ParseTimeOfDate(FieldText(timeId).toStdString(), v);
    return v;
}

// Commence and expire have no time field, so the caller gives the time: 00:00:00 for commence and
// 23:59:59 for expire, which makes the range take in the whole of its last day.
LDateTime SchDlg::RangeDateOfField(int id, LDateTime start, const char* timeText) const {
    LDateTime v = start;
    ParseShownDate(FieldText(id).toStdString(), v);
    ParseTimeOfDate(timeText, v);
    return v;
}

void SchDlg::UpdatePreviews() {
    if (UsesDate(type_)) SetPreview(dateId, ShownDateTime(DateOfFields()));
    if (IsRegularType(type_)) {
        SetPreview(timeOfDayId, QString::fromStdString(FormatTimeOfDay(
                                    ParseTimeOfDay(FieldText(timeOfDayId).toStdString()))));
        SetPreview(commenceId,
                   ShownDateTime(RangeDateOfField(commenceId, shownCommence_, "00:00:00")));
        SetPreview(expireId, ShownDateTime(RangeDateOfField(expireId, shownExpire_, "23:59:59")));
    }
    if (UsesDuration(type_))
        SetPreview(durationId, ShownDuration(ParseDuration(FieldText(durationId).toStdString())));
}

void SchDlg::Command(int id, int code) {
    (void)id;
    // Only typing changes a preview; the day boxes and the device list have none, so their
    // notifications are ignored.
    if (code == notify::editChange) UpdatePreviews();
}

bool SchDlg::Ok() {
    const std::string& path = file_.path();
    if (IsRegularType(type_)) {
        WriteProfileTime(path, section_, "time",
                         ParseTimeOfDay(FieldText(timeOfDayId).toStdString()));
        // The mask is built from zero, not from the stored one: with no box ticked 0 is written,
        // and any other bits the key held are dropped.
        int32_t days = 0;
        for (int i = 0; i < 7; ++i)
            if (auto* box = ControlAs<QCheckBox>(firstDayId + i); box && box->isChecked())
                days |= DayBit(i);
        WriteProfileInt(path, section_, "days", days);
        WriteProfileDate(path, section_, "commence",
                         RangeDateOfField(commenceId, shownCommence_, "00:00:00"));
        WriteProfileDate(path, section_, "expire",
                         RangeDateOfField(expireId, shownExpire_, "23:59:59"));
    }
    if (UsesDate(type_)) WriteProfileDate(path, section_, "date", DateOfFields());
    if (UsesDuration(type_))
        WriteProfileDuration(path, section_, "duration",
                             ParseDuration(FieldText(durationId).toStdString()));
    if (UsesChannel(type_))
        WriteProfileInt(path, section_, "chan", SelectedDevice(ControlAs<QComboBox>(deviceId), -1));
    return true;
}

std::unique_ptr<SchDlg> MakeScheduleItemDialog(int32_t type, const std::string& path, int n) {
    switch (type) {
    case kPlayOnce:
        return std::make_unique<SchDlgPlayOnce>(path, n);
    case kPlayRegular:
        return std::make_unique<SchDlgPlayRegular>(path, n);
    case kRecordOnce:
        return std::make_unique<SchDlgRecordOnce>(path, n);
    case kRecordRegular:
        return std::make_unique<SchDlgRecordRegular>(path, n);
    case kScheduledDelete:
        return std::make_unique<SchDlgDelete>(path, n);
    default:
        return nullptr;
    }
}

bool EditScheduleItem(QWidget* owner, const std::string& path, int n) {
    if (path.empty() || n < 0 || n >= kMaxScheduleItems) return false;
    // A section without a type reads as kItemEnd, for which the factory returns null, so nothing
    // opens and the result is false.
    auto dlg =
        MakeScheduleItemDialog(ReadProfileInt(path, ItemSection(n), "type", kItemEnd), path, n);
    // Cancel (2), an application quit (0) and a missing template (-1) all count as not confirmed.
    return dlg && dlg->Run(owner) == idOk;
}

int NewScheduleItemDialog(QWidget* owner, const std::string& path, int32_t type) {
    // Tested before a number is taken, so a type without a dialog leaves no section behind.
    if (path.empty() || !ScheduleItemTemplate(type)) return -1;
    // Declared ahead of the edit so that it outlives the dialog and its own file object, and goes
    // only after the item is kept or retired.
    LDatFile file(path); // flushed once the item is settled
    const int n = NewScheduleItem(path, type);
    if (n < 0) return -1;
    if (EditScheduleItem(owner, path, n)) return n;
    // Reached after any end but OK, including an application quit while the dialog was open.
    RetireScheduleItem(path, n);
    return -1;
}

} // namespace ui
