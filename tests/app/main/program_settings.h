#pragma once

// The program's settings file for a local cloud server, shared by the tests that start the application
// module as the host does.

#include "tests/server/support/cloud_test_server.h"

#include <QByteArray>

namespace quillmere::testing {

// Every cloud service at the server's address; with withUpdate, the update check asks the same server.
inline QByteArray programSettingsFor(const CloudTestServer &cloud, bool withUpdate = true)
{
    const QByteArray base = cloud.base().toUtf8();
    QByteArray settings = "[cloud]\nprojectId=" + cloud.project().toUtf8() + "\ndocumentsBase=" + base
        + "\nauthBase=" + base + "/identitytoolkit.googleapis.com/v1\ntokenBase=" + base
        + "/securetoken.googleapis.com/v1\nstorageBase=" + base + "/v0\nfunctionsEndpoint=" + base + "/"
        + cloud.project().toUtf8() + "/us-central1\n";
    if (withUpdate)
        settings += "[update]\nhost=127.0.0.1:" + QByteArray::number(cloud.port()) + "\n";
    return settings;
}

} // namespace quillmere::testing
