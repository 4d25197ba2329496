/*
 * Shows the built-in manual pages in a single reusable window. ShowHelp turns a context number
 * into a page address with HelpPage and loads it into the browser, whose own history drives Back
 * and Forward.
 */
#include "ui/HelpWindow.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace ui {

QString HelpPage(int context) {
    switch (context) {
    case help::hardwareSettings:
        return "qrc:/help/hardware-settings.html";
    case help::fileProperties:
        return "qrc:/help/file-properties.html";
    default:
        return "qrc:/help/index.html";
    }
}

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("HelpWindow");
    setWindowTitle("Kelvora Help");
    // Closing destroys the window, so each opening after a close starts with an empty history.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    auto* contents = new QPushButton("&Contents", this);
    auto* back = new QPushButton("&Back", this);
    auto* forward = new QPushButton("&Forward", this);
    buttons->addWidget(contents);
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addStretch();
    layout->addLayout(buttons);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName("HelpBrowser");
    browser_->setAccessibleName("Help text");
    browser_->setOpenExternalLinks(false);
    layout->addWidget(browser_);
    connect(contents, &QPushButton::clicked, this, [this] { ShowPage(HelpPage(help::contents)); });
    connect(back, &QPushButton::clicked, browser_, &QTextBrowser::backward);
    connect(forward, &QPushButton::clicked, browser_, &QTextBrowser::forward);
    // The browser reports changes in its history, and these signals keep the buttons in step; both
    // start disabled below because there is no history yet.
    connect(browser_, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(browser_, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
    back->setEnabled(false);
    forward->setEnabled(false);
    resize(640, 560);
}

void HelpWindow::ShowPage(const QString& page) {
    browser_->setSource(QUrl(page));
}

HelpWindow* ShowHelp(int context) {
    // The QPointer turns null when a closed window is destroyed, so the next request builds a new
    // one instead of using a dead pointer.
    static QPointer<HelpWindow> window;
    if (!window) window = new HelpWindow;
    window->ShowPage(HelpPage(context));
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace ui
