// The cloud server with a sender and another user signed up, both with a user document, and an admin
// client that seeds and inspects what the callers may not read. The caller's client speaks as the sender.
#pragma once

#include "../auth/account_test_support.h"

namespace quillmere::testing {

class FunctionsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        sender = cloud.signUp(QStringLiteral("sender@example.com"));
        other = cloud.signUp(QStringLiteral("other@example.com"));
        cloud.http.token = sender.idToken;
        admin.token = cloud.mint(QStringLiteral("service"), serviceClaims());
        putUser(sender.uid, "보내는이", "http://pic/s.png");
        putUser(other.uid, "받는이", "http://pic/o.png");
    }

    void putUser(const QString &uid, const char *nickname, const char *picture)
    {
        const QByteArray body = QByteArray(R"({"fields":{"nickname":{"stringValue":")") + nickname
            + R"("},"profileImageUrl":{"stringValue":")" + picture + R"("}}})";
        ASSERT_EQ(admin.request("PATCH", cloud.server->docUrl(QStringLiteral("users/") + uid), body).status,
                  200);
    }
    // A cloud function's address.
    QString fn(const char *name) const { return cloud.functionsEndpoint() + u'/' + QLatin1String(name); }

    AccountServer cloud;
    TestHttpClient admin;
    SignedIn sender, other;
};

} // namespace quillmere::testing
