/*
 * Routes the wizard's message boxes and file dialogs through handlers that tests can replace, and
 * converts resource filters to Qt's syntax. Both handlers are globals guarded by one mutex.
 * Current copies a handler under the lock, so the call itself runs unlocked and a handler may
 * replace a handler without deadlock. With no handler set, the Real functions build the Qt dialog
 * and run it modally.
 */
#include "wizard/qt/dialogs.h"

#include "platform/text.h"

#include <QFileDialog>
#include <QStringList>

#include <mutex>

namespace wizardui {
namespace {

std::mutex handlersLock;
MessageBoxHandler messageBoxHandler;
FileDialogHandler fileDialogHandler;

template <class Handler> Handler Current(const Handler& handler) {
    std::lock_guard guard(handlersLock);
    return handler;
}

QMessageBox::StandardButton RealMessageBox(QWidget* owner, const MessageBoxRequest& request) {
    QMessageBox box(request.icon, request.caption, request.text, request.buttons, owner);
    // NoButton means no default was requested, so Qt's own choice stays.
    if (request.defaultButton != QMessageBox::NoButton) {
        box.setDefaultButton(request.defaultButton);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString RealFileDialog(QWidget* owner, const FileDialogRequest& request) {
    if (request.kind == FileDialogRequest::Folder) {
        // A folder request ignores the filter and the default suffix.
        return QFileDialog::getExistingDirectory(owner, QString(), QString());
    }
    QFileDialog dialog(owner, QString(), QString(), request.filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setDefaultSuffix(request.defaultSuffix);
    // Cancel and an empty selection both give the empty text that the handler contract uses for
    // cancelling.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard guard(handlersLock);
    messageBoxHandler = std::move(handler);
}

void SetFileDialogHandler(FileDialogHandler handler) {
    std::lock_guard guard(handlersLock);
    fileDialogHandler = std::move(handler);
}

QMessageBox::StandardButton ShowMessageBox(QWidget* owner, const MessageBoxRequest& request) {
    const auto handler = Current(messageBoxHandler);
    return handler ? handler(owner, request) : RealMessageBox(owner, request);
}

QString ShowFileDialog(QWidget* owner, const FileDialogRequest& request) {
    const auto handler = Current(fileDialogHandler);
    return handler ? handler(owner, request) : RealFileDialog(owner, request);
}

QString ConvertFileFilter(const std::wstring& pairs) {
    const QStringList parts = QString::fromStdString(platform::to_utf8(pairs)).split(QLatin1Char('|'));
    QStringList filters;
    // Walks name/pattern pairs, and an odd trailing part has no partner. Example:
    // "Config|*.cfg;*.ini||" splits into "Config", "*.cfg;*.ini", "", "", giving "Config (*.cfg
    // *.ini)", and then the empty pair stops the loop.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString name = parts[i].trimmed();
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (auto& pattern : patterns) {
            pattern = pattern.trimmed();
        }
        patterns.removeAll(QString());
        if (patterns.isEmpty()) {
            if (name.isEmpty()) {
                break; // the "||" that ends the list
            }
            continue; // a name without patterns filters nothing
        }
        const QString joined = patterns.join(QLatin1Char(' '));
        // Qt takes the patterns from the last parentheses of the name, so a name that shows them
        // already must not get them twice.
        const QString shown = QStringLiteral("(%1)").arg(joined);
        // A name that shows its patterns with ';' between them, such as "Config (*.cfg;*.ini)",
        // gets that tail replaced by the space form "(*.cfg *.ini)".
        const QString shownMfc = QStringLiteral("(%1)").arg(patterns.join(QLatin1Char(';')));
        if (name.endsWith(shown)) {
            filters << name;
        } else if (name.endsWith(shownMfc)) {
            filters << name.left(name.size() - shownMfc.size()) + shown;
        } else if (name.isEmpty()) {
            // Patterns without a name are shown as the parentheses alone.
            filters << shown;
        } else {
            filters << name + QLatin1Char(' ') + shown;
        }
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace wizardui
