#pragma once

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

// Asks the host for a notification pop-up ("showToast"). Only the main window's process shows pop-ups:
// elsewhere there is no application end of "quillmere/native" to ask through and nothing happens.
class NativeToast {
public:
    // True when the host was asked and answered without an error.
    static QCoro::Task<bool> show(QString title, QString body, QString roomId);
};

} // namespace quillmere::app
