// The modal dialogs the wizard opens: message boxes, the configuration-file dialog and the
// folder picker.
//
// Each goes through a replaceable handler so that tests (and nothing else) can answer them
// without a blocking window; with no handler set the real Qt dialog is shown.
#pragma once
#include <QMessageBox>
#include <QString>

#include <functional>
#include <string>

class QWidget;

namespace wizardui {

struct MessageBoxRequest {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};
// Returns the button the user pressed.
using MessageBoxHandler =
    std::function<QMessageBox::StandardButton(QWidget* owner, const MessageBoxRequest&)>;

struct FileDialogRequest {
    enum Kind { OpenFile, Folder };
    Kind kind = OpenFile;
    QString filter;        // Qt filter syntax, "Name (*.a *.b);;Other (*)"
    QString defaultSuffix; // without the dot
};
// Returns the chosen file or folder (full path), or an empty text when the user cancelled.
using FileDialogHandler = std::function<QString(QWidget* owner, const FileDialogRequest&)>;

// An empty handler restores the real dialog.
void SetMessageBoxHandler(MessageBoxHandler handler);
void SetFileDialogHandler(FileDialogHandler handler);

QMessageBox::StandardButton ShowMessageBox(QWidget* owner, const MessageBoxRequest& request);
QString ShowFileDialog(QWidget* owner, const FileDialogRequest& request);

// A filter in the "Name|patterns|Name|patterns||" pairs of the language resources (patterns
// separated by ';') in Qt's syntax. A name that already ends with its patterns in parentheses
// keeps them once; an incomplete last pair is dropped.
QString ConvertFileFilter(const std::wstring& pairs);

} // namespace wizardui
