// HTTP answers to range requests judged without a server: Content-Range, statuses, body lengths,
// the object's validators between the open and a later read, and which failures are tried again.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Remote/HttpAnswer.h"

namespace tarn::remote {
namespace {

TEST(ContentRange, ParsesOnlyWellFormedByteRanges) {
    const struct {
        const char* text;
        bool ok;
        int64_t first = 0, last = 0, total = 0;
    } cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"bytes 5-5/6", true, 5, 5, 6},
        {"bytes */100", true, -1, -1, 100},
        {"bytes */0", true, -1, -1, 0},
        {"Bytes 0-9/10", true, 0, 9, 10},  // unit names ignore case
        {"bytes 0-99/999999999999999999", true, 0, 99, 999999999999999999},
        {"bytes 0-0/0", false},              // past the end
        {"bytes 0-99/99", false},            // past the end
        {"bytes 10-5/100", false},           // backwards
        {"bytes 0-99/*", false},             // no size: useless here
        {"bytes 0-99", false},               // no size at all
        {"bytes 0-/100", false},             // no last
        {"bytes -5/100", false},             // a suffix is not an answer
        {"bytes  0-99/100", false},          // two spaces
        {"bytes 0 -99/100", false},          // spaces inside
        {"bytes 0-99 /100", false},          //
        {"bytes 0-99/100 ", false},          // trailing space (headers arrive trimmed)
        {"bytes +0-99/100", false},          // signs
        {"bytes 0x0-99/100", false},         // other bases
        {"bytes 0-99/100/7", false},         // trailing text
        {"bytes 0-99,200-299/1000", false},  // several ranges
        {"bytes=0-99/100", false},           // a request's syntax
        {"items 0-99/100", false},           // other units
        {"bytes", false},
        {"bytes ", false},
        {"", false},
        // Numbers that do not fit are refused, never wrapped.
        {"bytes 0-99/9999999999999999999", false},
        {"bytes 0-18446744073709551616/18446744073709551617", false},
        {"bytes 99999999999999999999-99999999999999999999/99999999999999999999", false},
    };
    for (const auto& c : cases) {
        int64_t first = 7, last = 7, total = 7;
        ASSERT_EQ(ParseContentRange(c.text, &first, &last, &total), c.ok) << '"' << c.text << '"';
        if (!c.ok) continue;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(last, c.last) << c.text;
        EXPECT_EQ(total, c.total) << c.text;
    }
}

size_t Header(HttpAnswer* answer, const std::string& line) {
    std::string copy = line;
    return OnHeader(copy.data(), 1, copy.size(), answer);
}

TEST(AnswerHeaders, TheLastBlockCountsAndValuesArriveTrimmed) {
    uint8_t dest[4];
    HttpAnswer answer;
    answer.dest = dest;
    answer.capacity = sizeof dest;
    // A redirect's block, then the final one: nothing of the first survives.
    for (const char* line :
         {"HTTP/1.1 302 Found\r\n", "ETag: \"old\"\r\n", "Content-Range: bytes 0-0/1\r\n",
          "Retry-After: 3\r\n", "\r\n", "HTTP/2 206\r\n", "etag:\"v1\"\r\n",
          "LAST-MODIFIED: \t Mon, 01 Jan 2024 00:00:00 GMT \t\r\n",
          "Content-Range: bytes 0-3/10  \r\n", "Content-Encoding: Identity\r\n",
          "x-amz-bucket-region: eu-west-1\n", "no colon here\r\n", "\r\n"})
        EXPECT_EQ(Header(&answer, line), strlen(line));
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.etag, "\"v1\"");
    EXPECT_EQ(answer.lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(answer.contentRange, "bytes 0-3/10");
    EXPECT_EQ(answer.contentEncoding, "identity");
    EXPECT_EQ(answer.bucketRegion, "eu-west-1");
    EXPECT_EQ(answer.retryAfter, "");
    EXPECT_EQ(answer.dest, dest);
    EXPECT_EQ(answer.capacity, sizeof dest);
}

size_t Body(HttpAnswer* answer, const std::string& bytes) {
    std::string copy = bytes;
    return OnBody(copy.data(), 1, copy.size(), answer);
}

TEST(AnswerBody, LandsInTheCallersBytesOnlyForTheBytesAskedFor) {
    uint8_t dest[6] = {};
    HttpAnswer answer;
    answer.dest = dest;
    answer.capacity = sizeof dest;
    answer.status = 206;
    EXPECT_EQ(Body(&answer, "abcd"), 4U);
    EXPECT_EQ(Body(&answer, "efg"), 0U);  // one byte too many stops the transfer
    EXPECT_TRUE(answer.overflow);
    EXPECT_EQ(answer.received, 4U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 6), std::string("abcd\0\0", 6));

    // Any other status keeps the start of its body for messages, never in the caller's bytes.
    HttpAnswer refused;
    refused.dest = dest;
    refused.capacity = sizeof dest;
    refused.status = 403;
    EXPECT_EQ(Body(&refused, std::string(3000, 'x')), 3000U);
    EXPECT_EQ(Body(&refused, std::string(3000, 'y')), 3000U);
    EXPECT_EQ(refused.errorBody.size(), 4096U);
    EXPECT_EQ(refused.received, 0U);
    EXPECT_EQ(dest[4], 0);
}

// ---- Whole answers

constexpr const char* kEtag = "\"v1\"";
constexpr const char* kDate = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr const char* kUrl = "https://user:secret@slides.test/a/slide.tarn?X-Amz-Signature=sig";

struct JudgeCase {
    const char* name;
    bool opening;  // else a read of 50 bytes at 100 of the version opened (1000 bytes)
    long status;
    const char* contentRange;
    uint64_t received;
    Verdict verdict;
    RemoteStatus error;   // when not done
    const char* message;  // a part of the message, when not done
    // Changes to the answer of the version opened.
    const char* etag = kEtag;
    const char* lastModified = kDate;
    const char* encoding = "";
    bool s3 = false;
    // For an open, the object's size learned.
    uint64_t learnedSize = 0;
};

const JudgeCase kJudgeCases[] = {
    // Reads of the version opened.
    {"read", false, 206, "bytes 100-149/1000", 50, Verdict::kDone, RemoteStatus::kOk, ""},
    {"read_identity_encoding", false, 206, "bytes 100-149/1000", 50, Verdict::kDone,
     RemoteStatus::kOk, "", kEtag, kDate, "identity"},
    {"read_etag_changed", false, 206, "bytes 100-149/1000", 50, Verdict::kFail,
     RemoteStatus::kObjectChanged, "changed", "\"v2\""},
    {"read_etag_gone", false, 206, "bytes 100-149/1000", 50, Verdict::kFail,
     RemoteStatus::kObjectChanged, "changed", ""},
    {"read_last_modified_changed", false, 206, "bytes 100-149/1000", 50, Verdict::kFail,
     RemoteStatus::kObjectChanged, "changed", kEtag, "Tue, 02 Jan 2024 00:00:00 GMT"},
    {"read_size_changed", false, 206, "bytes 100-149/1001", 50, Verdict::kFail,
     RemoteStatus::kObjectChanged, "size changed"},
    {"read_another_range", false, 206, "bytes 100-148/1000", 49, Verdict::kFail,
     RemoteStatus::kBadResponse, "another range"},
    {"read_range_shifted", false, 206, "bytes 101-150/1000", 50, Verdict::kFail,
     RemoteStatus::kBadResponse, "another range"},
    {"read_body_short", false, 206, "bytes 100-149/1000", 49, Verdict::kRetry,
     RemoteStatus::kBadResponse, "cut short"},
    {"read_no_content_range", false, 206, "", 50, Verdict::kFail, RemoteStatus::kBadResponse,
     "Content-Range"},
    {"read_unsatisfied_range_form", false, 206, "bytes */1000", 50, Verdict::kFail,
     RemoteStatus::kBadResponse, "Content-Range"},
    {"read_malformed_content_range", false, 206, "bytes 100-149", 50, Verdict::kFail,
     RemoteStatus::kBadResponse, "Content-Range"},
    {"read_whole_object_for_a_range", false, 200, "", 50, Verdict::kFail,
     RemoteStatus::kBadResponse, "ignores range requests"},
    {"read_gzip", false, 206, "bytes 100-149/1000", 50, Verdict::kFail, RemoteStatus::kBadResponse,
     "encoded (gzip)", kEtag, kDate, "gzip"},
    {"read_precondition_failed", false, 412, "", 0, Verdict::kFail, RemoteStatus::kObjectChanged,
     "changed"},
    {"read_gone", false, 404, "", 0, Verdict::kFail, RemoteStatus::kObjectChanged, "gone"},
    {"read_past_a_shorter_object", false, 416, "bytes */60", 0, Verdict::kFail,
     RemoteStatus::kObjectChanged, "shorter"},
    {"read_refused", false, 403, "", 0, Verdict::kFail, RemoteStatus::kAccessDenied,
     "access refused (HTTP 403)"},
    {"read_unauthorised", false, 401, "", 0, Verdict::kFail, RemoteStatus::kAccessDenied,
     "presigned URL has expired"},
    // Answers worth another try, and those that are not.
    {"too_many_requests", false, 429, "", 0, Verdict::kRetry, RemoteStatus::kNetwork,
     "unavailable (HTTP 429)"},
    {"server_error", false, 500, "", 0, Verdict::kRetry, RemoteStatus::kNetwork, "HTTP 500"},
    {"bad_gateway", false, 502, "", 0, Verdict::kRetry, RemoteStatus::kNetwork, "HTTP 502"},
    {"unavailable", false, 503, "", 0, Verdict::kRetry, RemoteStatus::kNetwork, "HTTP 503"},
    {"gateway_timeout", false, 504, "", 0, Verdict::kRetry, RemoteStatus::kNetwork, "HTTP 504"},
    {"not_implemented", false, 501, "", 0, Verdict::kFail, RemoteStatus::kBadResponse,
     "unexpected answer HTTP 501"},
    {"no_status", false, 0, "", 0, Verdict::kFail, RemoteStatus::kBadResponse,
     "unexpected answer HTTP 0"},
    {"informational", false, 100, "", 0, Verdict::kFail, RemoteStatus::kBadResponse, "HTTP 100"},
    {"not_modified", false, 304, "", 0, Verdict::kFail, RemoteStatus::kBadResponse, "HTTP 304"},
    // Redirects reach the judge only where they are not followed: signed requests, or an answer
    // without a place to go.
    {"redirect_unfollowed", false, 302, "", 0, Verdict::kFail, RemoteStatus::kBadResponse,
     "redirects (HTTP 302) without a location"},
    {"s3_redirect", false, 307, "", 0, Verdict::kFail, RemoteStatus::kBadResponse,
     "signed requests cannot follow", kEtag, kDate, "", true},

    // The open's request, of the first 1024 bytes.
    {"open", true, 206, "bytes 0-1023/5000", 1024, Verdict::kDone, RemoteStatus::kOk, "", kEtag,
     kDate, "", false, 5000},
    {"open_weak_etag", true, 206, "bytes 0-1023/5000", 1024, Verdict::kDone, RemoteStatus::kOk, "",
     "W/\"weak\"", kDate, "", false, 5000},
    {"open_no_validators", true, 206, "bytes 0-1023/5000", 1024, Verdict::kDone, RemoteStatus::kOk,
     "", "", "", "", false, 5000},
    {"open_small_object", true, 206, "bytes 0-99/100", 100, Verdict::kDone, RemoteStatus::kOk, "",
     kEtag, kDate, "", false, 100},
    {"open_whole_small_object", true, 200, "", 100, Verdict::kDone, RemoteStatus::kOk, "", kEtag,
     kDate, "", false, 100},
    {"open_empty_object", true, 416, "bytes */0", 0, Verdict::kDone, RemoteStatus::kOk, "", kEtag,
     kDate, "", false, 0},
    {"open_range_refused", true, 416, "bytes */5000", 0, Verdict::kFail, RemoteStatus::kBadResponse,
     "refused the range (HTTP 416)"},
    {"open_range_refused_without_size", true, 416, "", 0, Verdict::kFail,
     RemoteStatus::kBadResponse, "refused the range (HTTP 416)"},
    {"open_not_found", true, 404, "", 0, Verdict::kFail, RemoteStatus::kNotFound, "HTTP 404"},
    {"open_body_short", true, 206, "bytes 0-1023/5000", 1000, Verdict::kRetry,
     RemoteStatus::kBadResponse, "cut short"},
    {"open_body_longer_than_its_range", true, 206, "bytes 0-99/100", 150, Verdict::kRetry,
     RemoteStatus::kBadResponse, "longer than its Content-Range"},
    {"open_range_not_from_the_start", true, 206, "bytes 1-1024/5000", 1024, Verdict::kFail,
     RemoteStatus::kBadResponse, "another range"},
    {"open_range_too_short", true, 206, "bytes 0-511/5000", 512, Verdict::kFail,
     RemoteStatus::kBadResponse, "another range"},
    {"open_unsatisfied_range_form", true, 206, "bytes */5000", 0, Verdict::kFail,
     RemoteStatus::kBadResponse, "Content-Range"},
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class Judging : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judging, GivesItsVerdict) {
    const JudgeCase& c = GetParam();
    RemoteTarget target;
    std::string problem;
    ASSERT_TRUE(ParseRemoteUrl(kUrl, &target, &problem)) << problem;
    target.s3 = c.s3;
    FetchTarget fetch;
    fetch.target = &target;

    const ObjectVersion opened{1000, kEtag, kDate};
    const RangeRequest request =
        c.opening ? RangeRequest{0, 1024, nullptr} : RangeRequest{100, 50, &opened};
    std::vector<uint8_t> dest(request.size);
    HttpAnswer answer;
    answer.dest = dest.data();
    answer.capacity = request.size;
    answer.status = c.status;
    answer.contentRange = c.contentRange;
    answer.received = c.received;
    answer.etag = c.etag;
    answer.lastModified = c.lastModified;
    answer.contentEncoding = c.encoding;

    ObjectVersion learned{77, "untouched", "untouched"};
    uint64_t received = 77;
    RemoteError error;
    const Verdict verdict = Judge(fetch, request, answer, &learned, &received, &error);
    ASSERT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict)) << error.message;
    if (verdict == Verdict::kDone) {
        EXPECT_EQ(received, c.received);
        if (c.opening) {
            EXPECT_EQ(learned.size, c.learnedSize);
            EXPECT_EQ(learned.etag, c.etag);
            EXPECT_EQ(learned.lastModified, c.lastModified);
        } else {
            EXPECT_EQ(learned.etag, "untouched");
        }
        return;
    }
    EXPECT_EQ(static_cast<int>(error.status), static_cast<int>(c.error)) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    // Messages name the URL without its user part and query.
    EXPECT_EQ(error.message.rfind("https://slides.test/a/slide.tarn: ", 0), 0U) << error.message;
    EXPECT_EQ(error.message.find("secret"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("X-Amz"), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(Answers, Judging, testing::ValuesIn(kJudgeCases),
                         [](const testing::TestParamInfo<JudgeCase>& info) {
                             return std::string(info.param.name);
                         });

// A version opened without an ETag or a date is checked by its size alone, and a whole-object
// answer is right only for a read of the whole object.
TEST(Judging, VersionsWithoutValidatorsAndWholeObjectReads) {
    RemoteTarget target;
    std::string problem;
    ASSERT_TRUE(ParseRemoteUrl("http://slides.test/s.tarn", &target, &problem)) << problem;
    FetchTarget fetch;
    fetch.target = &target;
    ObjectVersion learned;
    uint64_t received = 0;
    RemoteError error;

    const ObjectVersion bare{1000, "", ""};
    HttpAnswer answer;
    answer.status = 206;
    answer.contentRange = "bytes 100-149/1000";
    answer.received = 50;
    answer.etag = "\"whatever\"";
    EXPECT_EQ(Judge(fetch, {100, 50, &bare}, answer, &learned, &received, &error), Verdict::kDone);
    answer.contentRange = "bytes 100-149/999";
    EXPECT_EQ(Judge(fetch, {100, 50, &bare}, answer, &learned, &received, &error), Verdict::kFail);
    EXPECT_EQ(error.status, RemoteStatus::kObjectChanged);

    const ObjectVersion small{40, "", ""};
    HttpAnswer whole;
    whole.status = 200;
    whole.received = 40;
    EXPECT_EQ(Judge(fetch, {0, 40, &small}, whole, &learned, &received, &error), Verdict::kDone);
    EXPECT_EQ(received, 40U);
    whole.received = 39;
    EXPECT_EQ(Judge(fetch, {0, 40, &small}, whole, &learned, &received, &error), Verdict::kFail);
    EXPECT_EQ(Judge(fetch, {1, 39, &small}, whole, &learned, &received, &error), Verdict::kFail);
}

// Refusals from S3 say what to check, and never show a secret.
TEST(Judging, S3RefusalsSayWhatToCheck) {
    RemoteTarget target;
    target.shownUrl = "s3://bucket/slide.tarn";
    target.s3 = true;
    target.region = "us-east-1";
    AwsCredentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI", "", "environment"};
    FetchTarget fetch;
    fetch.target = &target;
    ObjectVersion learned;
    uint64_t received = 0;
    RemoteError error;
    HttpAnswer answer;
    answer.status = 403;
    answer.errorBody = "<Error><Code>SignatureDoesNotMatch</Code></Error>";
    EXPECT_EQ(Judge(fetch, {0, 10, nullptr}, answer, &learned, &received, &error), Verdict::kFail);
    EXPECT_NE(error.message.find("no AWS credentials were found"), std::string::npos);
    fetch.credentials = &credentials;
    EXPECT_EQ(Judge(fetch, {0, 10, nullptr}, answer, &learned, &received, &error), Verdict::kFail);
    EXPECT_EQ(error.status, RemoteStatus::kAccessDenied);
    for (const char* part : {"SignatureDoesNotMatch", "environment", "us-east-1"})
        EXPECT_NE(error.message.find(part), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("wJalr"), std::string::npos);
    // An error code that is not plain text is left out of the message.
    answer.errorBody = "<Code>a<b>c</Code>";
    Judge(fetch, {0, 10, nullptr}, answer, &learned, &received, &error);
    EXPECT_NE(error.message.find("access refused (HTTP 403)"), std::string::npos) << error.message;

    answer.status = 301;
    answer.bucketRegion = "eu-west-1";
    EXPECT_EQ(Judge(fetch, {0, 10, nullptr}, answer, &learned, &received, &error), Verdict::kFail);
    EXPECT_NE(error.message.find("set AWS_REGION=eu-west-1"), std::string::npos);
}

TEST(TransferErrors, RetryWhatAnotherTryMayMend) {
    RemoteTarget https, http;
    std::string problem;
    ASSERT_TRUE(ParseRemoteUrl("https://slides.test/s.tarn", &https, &problem)) << problem;
    ASSERT_TRUE(ParseRemoteUrl("http://slides.test/s.tarn", &http, &problem)) << problem;
    const ObjectVersion opened{1000, kEtag, kDate};
    const struct {
        CURLcode code;
        bool overflow, opening, plainHttp;
        int64_t deadlineMs;
        Verdict verdict;
        RemoteStatus status;
        const char* message;
    } cases[] = {
        {CURLE_WRITE_ERROR, true, true, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kBadResponse, "ignores range requests"},
        {CURLE_WRITE_ERROR, true, false, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kBadResponse, "more bytes than asked for"},
        {CURLE_OPERATION_TIMEDOUT, false, false, false, INT64_MAX, Verdict::kRetry,
         RemoteStatus::kTimedOut, "stalled"},
        {CURLE_OPERATION_TIMEDOUT, false, false, false, 0, Verdict::kFail, RemoteStatus::kTimedOut,
         "timed out"},
        {CURLE_PARTIAL_FILE, false, false, false, INT64_MAX, Verdict::kRetry,
         RemoteStatus::kBadResponse, "cut short"},
        {CURLE_COULDNT_CONNECT, false, true, false, INT64_MAX, Verdict::kRetry,
         RemoteStatus::kNetwork, ""},
        {CURLE_SEND_ERROR, false, false, false, INT64_MAX, Verdict::kRetry, RemoteStatus::kNetwork,
         ""},
        {CURLE_RECV_ERROR, false, false, false, INT64_MAX, Verdict::kRetry, RemoteStatus::kNetwork,
         ""},
        {CURLE_GOT_NOTHING, false, false, false, INT64_MAX, Verdict::kRetry, RemoteStatus::kNetwork,
         ""},
        {CURLE_HTTP2_STREAM, false, false, false, INT64_MAX, Verdict::kRetry,
         RemoteStatus::kNetwork, ""},
        {CURLE_SSL_CONNECT_ERROR, false, false, false, INT64_MAX, Verdict::kRetry,
         RemoteStatus::kNetwork, ""},
        {CURLE_PEER_FAILED_VERIFICATION, false, true, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kNetwork, "CURL_CA_BUNDLE"},
        {CURLE_SSL_CACERT_BADFILE, false, true, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kNetwork, "CURL_CA_BUNDLE"},
        {CURLE_COULDNT_RESOLVE_HOST, false, true, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kNetwork, ""},
        // Redirects go to https only from an https URL, to http or https from an http one.
        {CURLE_UNSUPPORTED_PROTOCOL, false, true, false, INT64_MAX, Verdict::kFail,
         RemoteStatus::kBadResponse, "redirected to a URL that is not https; refused"},
        {CURLE_UNSUPPORTED_PROTOCOL, false, true, true, INT64_MAX, Verdict::kFail,
         RemoteStatus::kBadResponse, "redirected to a URL that is not http or https; refused"},
    };
    for (const auto& c : cases) {
        FetchTarget fetch;
        fetch.target = c.plainHttp ? &http : &https;
        HttpAnswer answer;
        answer.overflow = c.overflow;
        const RangeRequest request =
            c.opening ? RangeRequest{0, 1024, nullptr} : RangeRequest{100, 50, &opened};
        RemoteError error;
        const Verdict verdict =
            JudgeTransferError(fetch, request, c.code, answer, c.deadlineMs, &error);
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict))
            << curl_easy_strerror(c.code) << ": " << error.message;
        EXPECT_EQ(static_cast<int>(error.status), static_cast<int>(c.status)) << error.message;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
}

}  // namespace
}  // namespace tarn::remote
