// The station's own operator manual: HTML pages built into the program, shown in a help window
// with contents, back and forward. Dialogs open it at their help context.
#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;

namespace ui {

namespace help {
constexpr int contents = 0;
constexpr int hardwareSettings = 103;
constexpr int fileProperties = 104;
} // namespace help

// The page of a help context ("qrc:/help/index.html" for the contents and any unknown context).
QString HelpPage(int context);

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);
    void ShowPage(const QString& page);
    QTextBrowser* browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

// Opens the one help window at the context's page and brings it forward; returns it.
HelpWindow* ShowHelp(int context = help::contents);

} // namespace ui
