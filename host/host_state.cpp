/*
 * Holds the process's one HostState and fills it from the command line, which must happen before
 * the window's role is chosen.
 */
#include "host/host_state.h"

namespace quillmere::host {

PopupPosition popupPositionFromName(const QString &name)
{
    if (name == QLatin1String("topLeft"))
        return TopLeft;
    if (name == QLatin1String("topRight"))
        return TopRight;
    if (name == QLatin1String("center"))
        return Center;
    if (name == QLatin1String("bottomLeft"))
        return BottomLeft;
    // The match is case-sensitive: "topleft" ends here too.
    return BottomRight;
}

HostState &hostState()
{
    static HostState state;
    return state;
}

void initHostState(const QString &programPath, const QStringList &arguments)
{
    HostState &state = hostState();
    state.programPath = programPath;
    state.arguments = arguments;
    state.fields = readRoleFields(arguments);
    // Needs the fields read just above; an empty name gives BottomRight, not the member's initial
    // Center.
    state.popupPosition = popupPositionFromName(state.fields.popupPositionName);
}

} // namespace quillmere::host
