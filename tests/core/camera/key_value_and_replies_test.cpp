/*
 * Follows a camera's key=value text on its way to a JSON reply. The tests cover decoding the
 * bytes, judging lines that report errors, reading pairs leniently or strictly, and turning the
 * result into a status and body. A FetchResult carries either the text or an error message between
 * these steps, and toReply or fetchresult makes the final reply. Bodies are compared as exact
 * text, so the order of the JSON members is part of what is checked.
 */
#include <gtest/gtest.h>

#include "core/camera/camera_setting_ops.hpp"
#include "core/camera/camera_reply.hpp"
#include "core/camera/common_utils.hpp"

namespace cvm {
namespace {

// One fixture for both readers: a trailing carriage return, a value holding "=" with blanks around it,
// an empty line, a line without "=", and a repeated key.
constexpr const char* kReply = "A.One=1\r\n  B.Two =  x=y  \n\nno pairs here\nA.One=3\n";

TEST(KeyValueReaders, LenientAndStrictOnOneFixture) {
  // The lenient reader splits at the first "=" and trims both sides, so B.Two yields "x=y". The
  // repeated A.One keeps its first place but takes the last value, 3.
  EXPECT_EQ(CommonUtils::parseXMLData(kReply), (OrderedPairs{{"A.One", "3"}, {"B.Two", "x=y"}}));
  // The strict reader drops a line with a second "=", so B.Two disappears here.
  EXPECT_EQ(CommonUtils::parseStrictPairs(kReply), (OrderedPairs{{"A.One", "3"}}));
  // A requested key that the reply lacks is left out without an error.
  EXPECT_EQ(CommonUtils::parseXMLData(kReply, KeySet{"B.Two", "Missing"}), (OrderedPairs{{"B.Two", "x=y"}}));
  EXPECT_TRUE(CommonUtils::parseXMLData("").empty());
  EXPECT_TRUE(CommonUtils::parseStrictPairs("only text\n\n").empty());
}

TEST(FetchResultReplies, ErrorTextsAndBodies) {
  struct Case {
    FetchResult result;
    // An empty optional means no filter, so every pair read is passed on.
    std::optional<KeySet> keys;
    unsigned status;
    const char* body;
  } cases[] = {
      {FetchResult::failure("Failed to fetch data: 401"), {}, 500,
       R"({"status":false,"error":"Failed to fetch data: 401"})"},
      {FetchResult::failure("Error: camera Authorization is empty"), {}, 500,
       R"({"status":false,"error":"Error: camera Authorization is empty"})"},
      {FetchResult::success("A=1\nB=Error 400 here"), {}, 200, R"({"status":true,"A":"1","B":"Error 400 here"})"},
      {FetchResult::success("A=1\n[Error 400] bad element"), {}, 500, R"({"status":false,"error":"Invalid data"})"},
      {FetchResult::success("A=1\nstatus=0\n"), {}, 200, R"({"status":"0","A":"1"})"},
      {FetchResult::success("A=1\nB=2\n"), KeySet{"B"}, 200, R"({"status":true,"B":"2"})"},
      {FetchResult::success("no pairs"), {}, 200, R"({"status":true})"},
  };
  for (const auto& c : cases) {
    Reply r = CommonUtils::fetchresult(c.result, c.keys);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The reply starts with "status":true, and a camera key named status replaces that value in
    // place, giving "0" as text. An error marker counts at the start of a line: "B=Error 400 here"
    // is a plain value, while "[Error 400] bad element" spoils the whole reply.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  // Without the error-body test.
  Reply ignoring = CommonUtils::fetchResultIgnoreErrors(FetchResult::success("A=Error 400"));
  EXPECT_EQ(ignoring.status, 200u);
  EXPECT_EQ(ignoring.body, R"({"status":true,"A":"Error 400"})");
}

TEST(FetchResultReplies, FixedErrorReplies) {
  EXPECT_EQ(CommonUtils::invalidParameter().body, R"({"status":false,"error":"Invalid parameter"})");
  // CustomError and other exceptions get the same prefix, so the client cannot tell them apart by
  // the text.
  EXPECT_EQ(CommonUtils::handleCatchErrors(CustomError("bad")).body,
            R"({"status":false,"error":"Invalid data format: bad"})");
  EXPECT_EQ(CommonUtils::handleCatchErrors(std::runtime_error("boom")).body,
            R"({"status":false,"error":"Invalid data format: boom"})");
  Reply ok = CommonUtils::jsonEncodingResponse(Json{{"n", 1}, {"list", {1, 2}}});
  EXPECT_EQ(ok.status, 200u);
  // Members come out in the order they were written, n before list, and not sorted by name.
  EXPECT_EQ(ok.body, R"({"n":1,"list":[1,2]})");
}

TEST(SettingOps, StrictReaderWithNormalisedKeys) {
  // The pattern removes the alarm number: "Alarm.2.Tamper.Threshold" becomes
  // "Alarm.Tamper.Threshold". Several alarms therefore share one key.
  auto normalise = kapi::regexKeyNormaliser(R"(Alarm\.\d+\.)", "Alarm.");
  auto read = [&](const char* body, std::optional<KeySet> keys = std::nullopt) {
    return toReply(kapi::keyValues(FetchResult::success(body), keys, normalise)).body;
  };
  // The filter is matched after normalising, so it lists the shortened names. Alarm 2 comes later
  // and its 5 replaces the 3. X was asked for but is missing, because the strict reader drops
  // "X=a=b".
  EXPECT_EQ(read("Alarm.1.Tamper.Threshold=3\nAlarm.2.Tamper.Threshold=5\nOther=1\nX=a=b\n",
                 KeySet{"Alarm.Tamper.Threshold", "X"}),
            R"({"status":true,"Alarm.Tamper.Threshold":"5"})");
  // Normalised per line: the last line of either alarm wins, at the place of the first.
  EXPECT_EQ(read("Alarm.1.T=1\nOther=x\nAlarm.2.T=2\nAlarm.1.T=3\n"), R"({"status":true,"Alarm.T":"3","Other":"x"})");
  EXPECT_EQ(read(""), R"({"status":true})");
  EXPECT_EQ(read("Error 500\n"), R"({"status":false,"error":"Invalid data"})");
}

// What an operation's typed result becomes at the route boundary.
TEST(SettingOps, ResultToReply) {
  // accepted reports just success or failure and discards the pairs, while keyValues passes them
  // on. The failure kind does not change the status here: unreachable still gives 500.
  // refuseBodyWith looks for its text anywhere in the body, so "ntp500" matches "500" and the
  // whole body becomes the error message.
  struct Case {
    Reply reply;
    unsigned status;
    const char* body;
  } cases[] = {
      {toReply(kapi::accepted(FetchResult::success("Time.NTP.Server=pool\n"))), 200, R"({"status":true})"},
      {toReply(kapi::accepted(FetchResult::success("[Error 400] no"))), 500, R"({"status":false,"error":"Invalid data"})"},
      {toReply(kapi::accepted(FetchResult::success("Time.NTP.Server=Error 500\n"))), 200, R"({"status":true})"},
      {toReply(kapi::keyValues(FetchResult::success("Time.NTP.Server=Error 400x\n"))), 200,
       R"({"status":true,"Time.NTP.Server":"Error 400x"})"},
      {toReply(kapi::accepted(FetchResult::failure("Error: down", FailureKind::unreachable))), 500,
       R"({"status":false,"error":"Error: down"})"},
      {toReply(Result<OrderedPairs>(OrderedPairs{{"status", "0"}, {"A", "1"}})), 200, R"({"status":"0","A":"1"})"},
      {toReply(kapi::keyValues(kapi::refuseBodyWith(FetchResult::success("S=ntp500\n"), "500"))), 500,
       R"({"status":false,"error":"S=ntp500\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.body;
    EXPECT_EQ(c.reply.body, c.body);
    EXPECT_EQ(c.reply.headers.get("Content-Type"), "application/json");
  }
}

// One rule for error lines, by what the request asked for: the body handed on, or none for the
// failure "Invalid data".
TEST(SettingOps, ErrorLinesByWhatTheRequestAsked) {
  using To = kapi::ReplyTo;
  struct Case {
    const char* what;
    To to;
    const char* body;
    // An empty optional stands for a failure, while an empty string is a success with an empty
    // body, as for the empty update reply.
    std::optional<std::string> judged;
  } cases[] = {
      {"an error line first", To::update, "Error 400: bad value\nAction.1.Output.Id=1\n", std::nullopt},
      {"an error line in the middle", To::update,
       "Action.1.Output.Enabled=1\r\n  [Error 400]: param value\r\nAction.1.Output.Id=1\n", std::nullopt},
      {"an error line last", To::update, "Action.1.Output.Enabled=1\nError 500", std::nullopt},
      {"values that hold the words", To::update, "Smtp.Server=Error 400 relay\nName=[Error\nError400=1\n",
       "Smtp.Server=Error 400 relay\nName=[Error\nError400=1\n"},
      {"an empty update reply", To::update, "", ""},
      {"a read of four groups, one missing", To::read,
       "Smtp.Enabled=1\nSmtp.Server=m=x\n[Error 400]: param value Ftp.Enabled\nCifs.Enabled=0",
       "Smtp.Enabled=1\nSmtp.Server=m=x\nCifs.Enabled=0"},
      {"a read of missing groups only", To::read, "[Error 400]: param value A\nError 400: B=1\n", std::nullopt},
      {"a read without key=value lines", To::read, "OK\n", "OK\n"},
      {"a template whose camera refused one value", To::eachSetting,
       "Error 400: bad stream\nRecord.Snapshot.Enabled=1\n", "Record.Snapshot.Enabled=1\n"},
      {"a template that the camera refused whole", To::eachSetting, "\n[Error] busy\n", std::nullopt},
  };
  // For an update, one error line fails the whole reply. For a read or eachSetting, error lines
  // are removed and the rest is kept, failing when nothing useful remains. "Error 400: B=1" counts
  // as an error line despite its "=", whereas "Error400=1" is an ordinary pair. Without error
  // lines the body passes unchanged, even "OK".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FetchResult judged = kapi::judgeReply(FetchResult::success(c.body), c.to);
    if (c.judged) {
      // value() is read after the assertion because a failed result has no body to compare.
      ASSERT_TRUE(judged.isSuccess()) << judged.error();
      EXPECT_EQ(judged.value(), *c.judged);
    } else {
      ASSERT_TRUE(judged.isError());
      EXPECT_EQ(judged.error(), "Invalid data");
    }
  }
  // A failure of the exchange stays as it is.
  EXPECT_EQ(kapi::judgeReply(FetchResult::failure("Failed to fetch data: 404"), To::read).error(),
            "Failed to fetch data: 404");
}

TEST(SettingOps, ReplyTextDecoding) {
  auto decode = [](std::optional<std::string> type, std::string body) {
    net::HttpResponse r;
    r.status = 200;
    if (type) r.headers.add("content-type", *type);
    r.body = std::move(body);
    return kapi::replyText(r);
  };
  EXPECT_EQ(decode(std::nullopt, "caf\xc3\xa9"), "caf\xc3\xa9");        // UTF-8 stays
  // The lone byte E9 is not valid UTF-8, so it is read as U+00E9 and written as the two bytes C3
  // A9.
  EXPECT_EQ(decode("text/plain", "caf\xe9"), "caf\xc3\xa9");            // else ISO 8859-1
  EXPECT_EQ(decode("text/plain; charset=ISO-8859-1", "\xe9"), "\xc3\xa9");
  // A declared charset is binding: the same byte that falls back above throws once the header says
  // utf-8.
  EXPECT_THROW(decode("text/plain; charset=utf-8", "caf\xe9"), std::runtime_error);
}

}  // namespace
}  // namespace cvm
