// The main dialog's commands that open the station's dialogs: a new item lands in the schedule
// list selected, an edit keeps it selected, File Properties writes the file's section, and
// Hardware Settings reloads the default devices and restarts the reader however it closes.
#include "DialogDriver.h"
#include "StationFixture.h"

#include "config/ProfileValues.h"
#include "engine/ScheduleFile.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogCommands.h"
#include "ui/MainDialog.h"
#include "ui/MainMenus.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

using namespace ui;
using namespace dialogtest;

namespace {

// Runs the commands against a real station holding one file, Morning. The file is added and
// refreshed before the dialog is built, and restarts counts calls of the reader-restart callback.
class DialogCommandsTest : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        // Hardware Settings' OK must not touch the machine's own registrations.
        setenv("KELVORA_REGISTRATION_ROOT", registrations.root().c_str(), 1);
        AddFile("Morning");
        Refresh();
        dialog = std::make_unique<MainDialog>(*engine);
        InstallDialogCommands(*dialog, *engine, [this] { ++restarts; });
    }
    void TearDown() override {
        // The dialog was built on a reference to the engine, so it goes before the fixture is torn
        // down.
        dialog.reset();
        unsetenv("KELVORA_REGISTRATION_ROOT");
        StationFixture::TearDown();
    }
    // The item numbers of the selected schedule rows.
    std::vector<int> SelectedItems() const {
        std::vector<int> items;
        for (const ScheduleRow& row : engine->collection().scheduleRows())
            if (row.selected) items.push_back(row.item);
        return items;
    }
    TempFolder registrations;
    std::unique_ptr<MainDialog> dialog;
    int restarts = 0;
    std::string schedule = folder.schedule("Morning");
};

TEST_F(DialogCommandsTest, NewAndEditItemSelectTheItemsRow) {
    std::string title;
    // The steps are queued first because Command blocks in the dialog's modal loop, where the
    // timer runs them. The captured locals are therefore still alive.
    OnNextDialog(
        [&](DialogWindow* w) {
            title = w->windowTitle().toStdString();
            DialogControlAs<QLineEdit>(w, 101)->setText("06:00");
        },
        End::Ok);
    dialog->Command(cmd::recordRegular);
    EXPECT_EQ(title, "Schedule Item (Record Regular)");
    // Times are stored as seconds since midnight: 06:00 is 6 * 3600 = 21600.
    EXPECT_EQ(ReadScheduleItem(schedule, 0).time, 21600);
    ASSERT_EQ(engine->collection().scheduleRows().size(), 1u);
    EXPECT_EQ(SelectedItems(), std::vector<int>{0});

    OnNextDialog([](DialogWindow*) {}, End::Cancel); // leaves [sch1] retired, no row
    dialog->Command(cmd::playOnce);
    EXPECT_EQ(ReadProfileInt(schedule, "sch1", "type", 0), kItemRetired);
    EXPECT_EQ(engine->collection().scheduleRows().size(), 1u);

    OnNextDialog(
        [&](DialogWindow* w) {
            title = w->windowTitle().toStdString();
            EXPECT_EQ(DialogControlAs<QLineEdit>(w, 101)->text(), "06:00:00");
            DialogControlAs<QLineEdit>(w, 101)->setText("07:30");
        },
        End::Ok);
    // The edit acts on the selected row. Item 0 is still selected after the cancelled dialog, so
    // its title and time appear, and 07:30 is stored as 27000.
    dialog->Command(cmd::editScheduleItem);
    EXPECT_EQ(title, "Schedule Item (Record Regular)");
    EXPECT_EQ(ReadScheduleItem(schedule, 0).time, 27000);
    EXPECT_EQ(SelectedItems(), std::vector<int>{0});
}

TEST_F(DialogCommandsTest, FilePropertiesWritesTheFilesSection) {
    OnNextDialog([](DialogWindow* w) { DialogControlAs<QAbstractButton>(w, 102)->click(); },
                 End::Ok);
    dialog->Command(cmd::fileProperties);
    // The fallback is true, so a key that was never written fails here as well.
    EXPECT_FALSE(ReadProfileBool(schedule, "file", "defaultformat", true));
}

TEST_F(DialogCommandsTest, HardwareSettingsReloadTheDefaultDevicesAndRestartTheReader) {
    OnNextDialog([](DialogWindow* w) { DialogControlAs<QComboBox>(w, 102)->setCurrentIndex(2); },
                 End::Cancel);
    dialog->Command(cmd::hardwareSettings);
    // Cancel restarts the reader too, but the choice made in the box is dropped and the default
    // play channel remains 0.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(engine->defaultPlayChannel(), 0);

    OnNextDialog([](DialogWindow* w) { DialogControlAs<QComboBox>(w, 102)->setCurrentIndex(2); },
                 End::Ok);
    dialog->Command(cmd::hardwareSettings);
    EXPECT_EQ(restarts, 2);
    // The same choice closed with OK is stored and reloaded into the engine without a new start.
    EXPECT_EQ(engine->defaultPlayChannel(), 2);
}

} // namespace
