/*
 * Turns a dialog template into Qt child widgets of a host and routes their signals to one command
 * handler as control id, notify code and widget. BuildDialog sets the font, from which the dialog
 * units follow, and makes the widgets in template order. It then walks the template again, first
 * to group radio buttons and then to link names, mnemonics and tab order, as these need widgets
 * that come later in the list. Afterwards DialogControl finds a control by its object name and
 * ControlId reads the id back from a property.
 */
#include "ui/DialogBuilder.h"

#include "ui/DBDisplay.h"
#include "ui/DBEdit.h"
#include "ui/DialogUnits.h"
#include "ui/StationImages.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <map>

namespace ui {

namespace {

// MakeControl stores the id under this property and ControlId reads it; both must use the same
// key.
constexpr const char* kIdProperty = "kelvoraControlId";

// A push-like check box that is not automatic: a click sends the command, the dialog sets the
// pressed state.
class ToggleButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // Qt calls this on a click, before it emits clicked, to flip the checked state. Doing nothing
    // keeps the old state while the command still goes out; the dialog then calls setChecked.
    void nextCheckState() override {}
};

// A group box is a frame drawn around its neighbours, not their parent; its mnemonic moves the
// focus to the control after it, as a label's does.
class FrameGroup : public QGroupBox {
public:
    using QGroupBox::QGroupBox;
    // Not owned. Set by BuildDialog once the widgets exist; stays null when no control that can be
    // labelled follows.
    QWidget* buddy = nullptr;

protected:
    bool event(QEvent* e) override {
        // The framed controls are children of the host, so the base class would find no child of
        // its own to give the focus to.
        if (e->type() == QEvent::Shortcut && buddy) {
            buddy->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
        return QGroupBox::event(e);
    }
};

// A list box row that sorts without regard to letter case.
class ListRow : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem& other) const override {
        // Texts that differ in case alone still get a fixed order: "ABC" comes before "abc".
        const int c = text().compare(other.text(), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : text() < other.text();
    }
};

// Static controls get no click focus, stay out of the tab order and are passed over when a label
// looks for its control. A level display is not among them, so a label can name it.
bool IsStatic(ControlKind kind) {
    return kind == ControlKind::Label || kind == ControlKind::Frame ||
           kind == ControlKind::GroupBox || kind == ControlKind::Icon ||
           kind == ControlKind::ProgressBar;
}

// Controls whose name comes from a label before them rather than from their own text.
bool TakesLabelName(ControlKind kind) {
    return kind == ControlKind::Edit || kind == ControlKind::ListBox ||
           kind == ControlKind::DropDownList || kind == ControlKind::LevelEdit ||
           kind == ControlKind::LevelDisplay;
}

Qt::Alignment StaticAlignment(const ControlTemplate& c) {
    Qt::Alignment h = (c.style & style::centre)  ? Qt::AlignHCenter
                      : (c.style & style::right) ? Qt::AlignRight
                                                 : Qt::AlignLeft;
    // Text up to 12 units high is centred in its row; taller text starts at the top. Wrapping
    // begins at 16 units, so heights of 13 to 15 give one unwrapped line at the top.
    return h | (c.rect.cy <= 12 ? Qt::AlignVCenter : Qt::AlignTop);
}

QWidget* MakeControl(QWidget* host, const ControlTemplate& c, const DialogUnits& du,
                     const CommandHandler& send) {
    using K = ControlKind;
    QRect geometry = du.Rect(c.rect.x, c.rect.y, c.rect.cx, c.rect.cy);
    // Holds copies of the handler and the id, because the signals fire long after BuildDialog and
    // its parameters are gone. A control without an id, or an empty handler, sends nothing.
    auto command = [send, id = c.id](int code, QWidget* w) {
        if (send && id != ControlTemplate::noId) send(id, code, w);
    };
    QWidget* w = nullptr;
    switch (c.kind) {
    case K::Label:
    case K::Frame: {
        // The '&' is taken out because a QLabel without a buddy would show it. BuildDialog puts
        // the marked text back when it sets the buddy.
        auto* label = new QLabel(TemplateText(c.text, false), host);
        label->setAlignment(StaticAlignment(c));
        label->setWordWrap(c.rect.cy >= 16);
        if (c.kind == K::Frame) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setLineWidth(1);
            // A frame's title sits right under its top edge, as the dialog manager draws it,
            // above the control that the template puts a line below. (A negative contents
            // margin would push the frame itself outside the widget, where it is not drawn.)
        }
        w = label;
        break;
    }
    case K::GroupBox:
        w = new FrameGroup(TemplateText(c.text), host);
        break;
    case K::Edit:
        if (c.style & style::multiLine) {
            auto* edit = new QPlainTextEdit(host);
            edit->setReadOnly(c.style & style::readOnly);
            edit->setVerticalScrollBarPolicy((c.style & style::vScroll) ? Qt::ScrollBarAlwaysOn
                                                                        : Qt::ScrollBarAlwaysOff);
            // textChanged also fires when code sets the text, so filling an edit from the dialog
            // sends editChange too; a handler has to expect that. The same holds for the
            // single-line edit below.
            QObject::connect(edit, &QPlainTextEdit::textChanged,
                             [command, edit] { command(notify::editChange, edit); });
            w = edit;
        } else {
            auto* edit = new QLineEdit(host);
            edit->setFrame(c.style & style::border);
            edit->setReadOnly(c.style & style::readOnly);
            if (c.style & style::password) edit->setEchoMode(QLineEdit::Password);
            if (c.style & style::right) edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            QObject::connect(edit, &QLineEdit::textChanged,
                             [command, edit] { command(notify::editChange, edit); });
            w = edit;
        }
        break;
    case K::PushButton: {
        QPushButton* button = nullptr;
        // A push-like check box leaves its state to the dialog. A push-like radio button is a
        // plain checkable button, which BuildDialog makes exclusive through its group.
        if ((c.style & style::pushLike) && (c.style & style::checkBox)) {
            button = new ToggleButton(host);
            button->setCheckable(true);
        } else {
            button = new QPushButton(host);
            button->setCheckable((c.style & style::pushLike) && (c.style & style::radio));
        }
        if (c.image) {
            button->setIcon(QIcon(StationBitmap(c.image)));
            button->setIconSize(StationImageSize(c.image));
        } else {
            button->setText(TemplateText(c.text));
        }
        button->setAutoDefault(true);
        button->setDefault(c.style & style::defaultButton);
        w = button;
        break;
    }
    case K::CheckBox:
        w = new QCheckBox(TemplateText(c.text), host);
        break;
    case K::RadioButton:
        w = new QRadioButton(TemplateText(c.text), host);
        break;
    case K::ListBox: {
        auto* list = new QListWidget(host);
        list->setSelectionMode((c.style & style::extendedSel) ? QAbstractItemView::ExtendedSelection
                                                              : QAbstractItemView::SingleSelection);
        list->setSortingEnabled(c.style & style::sort);
        list->setFrameShape((c.style & style::border) ? QFrame::StyledPanel : QFrame::NoFrame);
        list->setVerticalScrollBarPolicy((c.style & style::vScroll) ? Qt::ScrollBarAsNeeded
                                                                    : Qt::ScrollBarAlwaysOff);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QObject::connect(list, &QListWidget::itemSelectionChanged,
                         [command, list] { command(notify::selChange, list); });
        QObject::connect(list, &QListWidget::itemDoubleClicked,
                         [command, list] { command(notify::doubleClick, list); });
        w = list;
        break;
    }
    case K::DropDownList: {
        auto* combo = new QComboBox(host);
        combo->setEditable(false);
        // The template's height includes the dropped list; the closed box is one line high.
        combo->setMaxVisibleItems(std::max(1, (c.rect.cy - 12) / 8));
        if (c.style & style::alwaysVScroll)
            combo->view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        geometry.setHeight(std::min(geometry.height(), combo->sizeHint().height()));
        // activated fires for the user's choice but not for setCurrentIndex, so filling the list
        // and selecting the stored entry sends no command.
        QObject::connect(combo, &QComboBox::activated,
                         [command, combo] { command(notify::selChange, combo); });
        w = combo;
        break;
    }
    case K::ProgressBar: {
        auto* bar = new QProgressBar(host);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        w = bar;
        break;
    }
    case K::Icon: {
        auto* icon = new QLabel(host);
        icon->setPixmap(StationIcon(1).pixmap(32, 32));
        // An icon control takes the icon's own size.
        geometry.setSize({32, 32});
        w = icon;
        break;
    }
    case K::LevelDisplay:
        w = new LDBDisplay(host, c.style & style::sunken);
        break;
    case K::LevelEdit: {
        auto* edit = new LDBEdit(host, c.style & style::sunken);
        QObject::connect(edit, &LDBEdit::changed,
                         [command, edit] { command(notify::editChange, edit); });
        w = edit;
        break;
    }
    }
    // Push buttons, check boxes and radio buttons alike send their id when clicked.
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        QObject::connect(button, &QAbstractButton::clicked,
                         [command, button] { command(notify::clicked, button); });
    // Set after the switch, since the drop-down list and the icon change the size there.
    w->setGeometry(geometry);
    w->setProperty(kIdProperty, c.id);
    if (c.id != ControlTemplate::noId) w->setObjectName(ControlName(c.id));
    // Without a tab stop a control still takes the focus by a click; a meter never does.
    if (c.kind == ControlKind::LevelDisplay)
        w->setFocusPolicy(Qt::NoFocus);
    else if (!(c.style & style::tabStop) && !IsStatic(c.kind) && c.kind != ControlKind::RadioButton)
        w->setFocusPolicy(Qt::ClickFocus);
    return w;
}

// In a level edit the inner field takes the focus, so it needs the name as well for a screen
// reader to announce it.
void SetName(QWidget* w, const QString& name) {
    w->setAccessibleName(name);
    if (auto* edit = qobject_cast<LDBEdit*>(w)) edit->field()->setAccessibleName(name);
}

} // namespace

// The row must be a ListRow for the list to sort without regard to case, and it gets its data
// before it goes in. The list owns the row; in a sorted list it may not land at the end, so use
// the returned pointer rather than the last index.
QListWidgetItem* AddListRow(QListWidget* list, const QString& text, intptr_t data) {
    auto* row = new ListRow(text);
    row->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(data));
    list->addItem(row);
    return row;
}

// 0 for a null row, which can't be told from a row that stores 0.
intptr_t ListRowData(const QListWidgetItem* row) {
    return row ? intptr_t(row->data(Qt::UserRole).toLongLong()) : 0;
}

QString ControlName(int id) {
    return QString("id%1").arg(id);
}

// Direct children only: the text field inside an LDBEdit is itself named "id100", and a deeper
// search could return it for a control with id 100.
QWidget* DialogControl(const QWidget* host, int id) {
    return host ? host->findChild<QWidget*>(ControlName(id), Qt::FindDirectChildrenOnly) : nullptr;
}

int ControlId(const QWidget* control) {
    const QVariant v = control ? control->property(kIdProperty) : QVariant();
    return v.isValid() ? v.toInt() : ControlTemplate::noId;
}

QString TemplateText(const char* text, bool mnemonic) {
    QString s = QString::fromUtf8(text ? text : "");
    s.replace("\r\n", "\n").replace('\r', '\n');
    if (mnemonic) return s;
    QString out;
    // Drops a marking '&' and keeps the character after it, so "&Cut && Paste" becomes "Cut &
    // Paste". A lone '&' at the very end stays.
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

void BuildDialog(QWidget* host, const DialogTemplate& t, CommandHandler onCommand) {
    const QFont font = MapDialogFont(t.fontFace, t.fontPoints);
    host->setFont(font);
    const DialogUnits du(font);
    host->setFixedSize(du.X(t.cx), du.Y(t.cy));
    if (t.caption) host->setWindowTitle(QString::fromUtf8(t.caption));

    // widgets[i] belongs to t.controls[i]; both loops below rely on that, so a control can't be
    // skipped here.
    std::vector<QWidget*> widgets;
    for (const ControlTemplate& c : t.controls)
        widgets.push_back(MakeControl(host, c, du, onCommand));

    // Radio buttons are grouped as the dialog manager groups them: from a control that starts a
    // group up to the next one.
    std::map<int, QButtonGroup*> groups;
    // Counts groups over controls of any kind, not just radio buttons. Radio, radio, an edit that
    // starts a group, radio gives 1, 1, 2, 2, so the last radio button is independent of the first
    // two.
    int group = 0;
    for (size_t i = 0; i < t.controls.size(); ++i) {
        const ControlTemplate& c = t.controls[i];
        if (i == 0 || (c.style & style::group)) ++group;
        const bool radio = c.kind == ControlKind::RadioButton ||
                           (c.kind == ControlKind::PushButton && (c.style & style::pushLike) &&
                            (c.style & style::radio));
        if (!radio) continue;
        QButtonGroup*& g = groups[group];
        // Without a group of their own, Qt would treat all radio buttons with the same parent as
        // one exclusive set, and push-like ones would not exclude each other at all. The host owns
        // the group.
        if (!g) g = new QButtonGroup(host);
        // The cast holds because both kinds accepted above are made as QAbstractButton subclasses.
        g->addButton(static_cast<QAbstractButton*>(widgets[i]), c.id);
    }

    // Names, mnemonics and tab order.
    QWidget* previous = nullptr;
    for (size_t i = 0; i < t.controls.size(); ++i) {
        const ControlTemplate& c = t.controls[i];
        QWidget* w = widgets[i];
        // An explicit name wins over the control's own text. An image button shows no text, so its
        // name also serves as its tooltip.
        if (c.name) {
            SetName(w, QString::fromUtf8(c.name));
            if (c.image) w->setToolTip(QString::fromUtf8(c.name));
        } else if (c.text && *c.text) {
            SetName(w, TemplateText(c.text, false).simplified());
        }
        // Chains the controls in template order; one that takes no focus, such as a meter, is left
        // out and doesn't break the chain.
        if (!IsStatic(c.kind) && w->focusPolicy() != Qt::NoFocus) {
            if (previous) QWidget::setTabOrder(previous, w);
            previous = w;
        }
        const bool labels = (c.kind == ControlKind::Label || c.kind == ControlKind::Frame ||
                             c.kind == ControlKind::GroupBox) &&
                            c.text && *c.text;
        if (!labels) continue;
        // A label names the next control that is not itself a label, and its mnemonic moves
        // the focus there.
        for (size_t j = i + 1; j < t.controls.size(); ++j) {
            // With two labels in a row before an edit, both reach the edit, and the name from the
            // second one stays.
            const ControlTemplate& next = t.controls[j];
            if (IsStatic(next.kind)) continue;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                // Text without a mnemonic needs no buddy and keeps the plain form that MakeControl
                // gave it.
                if (QString(c.text).contains('&')) {
                    label->setText(TemplateText(c.text));
                    label->setBuddy(widgets[j]);
                }
            } else if (auto* frame = dynamic_cast<FrameGroup*>(w)) {
                frame->buddy = widgets[j];
            }
            if (c.kind != ControlKind::GroupBox && TakesLabelName(next.kind) && !next.name)
                SetName(widgets[j], TemplateText(c.text, false).simplified());
            break;
        }
    }
}

} // namespace ui
