#pragma once

#include "app/services/messages/chat_clock.h"

#include <QCoroTask>

namespace quillmere::app::alerts {

// The alerts, the note pop-ups and the main window's end wait by the chat services' clock (their 3 s and
// 1 s windows, the bounds of the shutdown's steps); tests drive one of their own.
using AlertClock = messages::ChatClock;
using SystemAlertClock = messages::SystemChatClock;

// Completes ms later on the clock.
QCoro::Task<> sleepFor(AlertClock &clock, int ms);

} // namespace quillmere::app::alerts
