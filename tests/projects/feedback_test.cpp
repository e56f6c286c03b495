// The feedback mail through a fake relay with implicit TLS, checked as the relay received it.
#include <regex>

#include "util/base64.hpp"
#include "core/settings/settings_store.hpp"
#include "projects/account_crypto.hpp"
#include "projects/fake_smtp_relay.hpp"
#include "projects/network_fixture.hpp"
#include "projects/store_fixture.hpp"
#include "projects/user_feedback.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {
namespace {

const std::string kUser = "AKIAIOSFODNN7EXAMPLE";
const std::string kPassword = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY+abc";

class FeedbackTest : public testing::Test {
 protected:
  TempHome home;
  FakeSmtpRelay relay{kUser, kPassword};

  void configure(unsigned short port) {
    auto& s = SettingsStore::instance();
    s.writeNow("feedbackMailbox", "feedback@corvane.test");
    s.writeNow("feedbackRelayHost", "localhost");
    s.writeNow("feedbackRelayPort", std::to_string(port));
    s.writeNow("feedbackRelayUserName", kUser);
    s.writeNow("feedbackRelayPassword", kPassword);
  }
  Reply send(std::string email, std::string feedBack, std::string rating) {
    return runTask(UserFeedBack::sendFeedback(std::move(email), std::move(feedBack), std::move(rating)));
  }
  // The headers with Date and Message-ID checked and left out, and the decoded body.
  static std::pair<std::string, std::string> split(const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    std::string headers = data.substr(0, end + 2), encoded = data.substr(end + 4), body;
    const std::regex date(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000\r\n)");
    const std::regex id(R"(Message-ID: <[0-9a-f]{32}@corvane\.test>\r\n)");
    EXPECT_TRUE(std::regex_search(headers, date)) << headers;
    EXPECT_TRUE(std::regex_search(headers, id)) << headers;
    headers = std::regex_replace(std::regex_replace(headers, date, ""), id, "");
    for (std::size_t at = 0; at < encoded.size();) {
      const auto eol = encoded.find("\r\n", at);
      EXPECT_LE(eol - at, 76u);
      body += encoded.substr(at, eol - at);
      at = eol + 2;
    }
    return {headers, base64Decode(body)};
  }
};

TEST_F(FeedbackTest, BothMailsAsTheRelayReceivesThem) {
  configure(relay.port());
  // A comment that tries to end the mail and add a header stays text inside the body.
  const std::string comment = "Works well.\n.\nBcc: someone@evil.test\r\nSubject: hi";
  Reply reply = send("user@example.com", comment, "4");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":"both_sent"})");

  auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 2u);
  if (mails[0].recipients[0] != "<feedback@corvane.test>") std::swap(mails[0], mails[1]);
  const std::string bodyComment = "Works well.\r\n.\r\nBcc: someone@evil.test\r\nSubject: hi";

  EXPECT_EQ(mails[0].from, "<feedback@corvane.test>");
  auto [headers, body] = split(mails[0].data);
  EXPECT_EQ(headers,
            "From: \"Feedback from Customer\" <feedback@corvane.test>\r\n"
            "To: <feedback@corvane.test>\r\n"
            "Subject: User Feedback Submission - CORVANE Camera Manager\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(body,
            "Dear Team,\r\n\r\nWe\u2019ve received a new user feedback submission regarding their experience with "
            "CORVANE Camera Manager. Please find the details below:\r\n\r\nFeedback Summary\r\nUser Email: "
            "user@example.com\r\nRating: 4\u2B50 \r\nComments:\r\n" +
                bodyComment + "\r\n\r\nKindly review and address the feedback as needed.\r\n");

  EXPECT_EQ(mails[1].from, "<feedback@corvane.test>");
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"<user@example.com>"});
  std::tie(headers, body) = split(mails[1].data);
  EXPECT_EQ(headers,
            "From: \"Corvane Camera Manager Feedback\" <feedback@corvane.test>\r\n"
            "To: <user@example.com>\r\n"
            "Subject: Thank You For Your Feedback On Corvane Camera Manager\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(body,
            "Hi,\r\n\r\nThank you for taking the time to share your feedback with us.\r\nWe\u2019ve received your "
            "message:\r\n" +
                bodyComment +
                "\r\n\r\nYour input is truly appreciated\u2014it helps us enhance our products and continue "
                "delivering a better experience.\r\nThanks again for supporting our growth!\r\n\r\nBest "
                "regards,\r\nThe Corvane Support Team\r\n\r\nFor any additional communication, please contact us "
                "at: feedback@corvane.test\r\n");
}

TEST_F(FeedbackTest, AnAddressThatIsNoAddressFailsOnlyTheAcknowledgement) {
  configure(relay.port());
  for (const char* address : {"user@example.com\r\nBcc: x@evil.test", "not an address", "a@b"}) {
    Reply reply = send(address, "", "");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"hzvStatus":200,"customerStatus":500})");
  }
  const auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 3u);
  for (const auto& m : mails) {
    EXPECT_EQ(m.recipients, std::vector<std::string>{"<feedback@corvane.test>"});
    EXPECT_EQ(m.data.find("Bcc"), std::string::npos);
  }
  EXPECT_NE(split(mails[0].data).second.find("User Email: user@example.com\r\nBcc: x@evil.test\r\nRating: \u2B50 "),
            std::string::npos);
}

TEST_F(FeedbackTest, FailuresOfTheRelay) {
  EXPECT_EQ(send("user@example.com", "x", "5").body,
            R"({"error":"Feedback mail is not configured: the setting \"feedbackMailbox\" is not set"})");
  configure(freePort());  // nothing listens
  EXPECT_EQ(send("user@example.com", "x", "5").body, R"({"hzvStatus":500,"customerStatus":500})");
  configure(relay.port());
  SettingsStore::instance().writeNow("feedbackRelayPassword", "wrong");
  EXPECT_EQ(send("user@example.com", "x", "5").body, R"({"hzvStatus":500,"customerStatus":500})");
  EXPECT_TRUE(relay.mails().empty());
}

}  // namespace
}  // namespace cvm::test
