#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "http_test_server.h"
#include "log_capture.h"
#include "nats_server.h"
#include "qv_json.h"
#include "qv_nats_client.h"
#include "qv_nats_kv.h"
#include "qvctrl_config_kv.h"
#include "qvctrl_request_from_apigw.h"
#include "qvctrl_tenants.h"
#include "qvctrl_worker_request_handlers.h"
#include "qv_test_util.h"

using qvtest::HttpTestProxy;
using qvtest::HttpTestServer;

namespace {

using qvtest::base64;

const std::string kScan = R"({"SCAN":{"MAXSIZE":"100"}})";
const std::string kMimeExt = R"({"MIME-type-to-extensions":{"text/plain":"txt"}})";
const std::string kMimeXlat = R"({"MIME-translations":{"application/x-pdf":"application/pdf"}})";
const std::string kAc = R"({"Active-content-definition":{"PDF":"JavaScript"}})";

// A gateway answer without the members of "result" named.
std::string gateway_reply(const std::string& leave_out = "", const std::string& also = "") {
    const std::pair<std::string, std::string> members[] = {
        {"organization", R"({"cf_accounts_quorvalecloudid": "tenant-7"})"},
        {"realm", R"({"fld_vtcmrealmsname": "Realm Seven"})"},
        {"fld_scanparameters", qvtest::quoted(base64(kScan))},
        {"fld_mimetoextensionsmap", qvtest::quoted(base64(kMimeExt))},
        {"fld_mimetypemappings", qvtest::quoted(base64(kMimeXlat))},
        {"fld_activecontentconfiguration", qvtest::quoted(base64(kAc))}};
    std::string result;
    for (const auto& [name, value] : members) {
        if (name != leave_out && name != also) {
            result += (result.empty() ? "\"" : ",\"") + name + "\":" + value;
        }
    }
    return R"({"result":{)" + result + "}}";
}

std::string text(const qv::json_ptr& object) {
    return object ? qv_json_to_string(object.get()) : "(none)";
}

class Apigw : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

    void SetUp() override {
        setenv("CURL_CA_BUNDLE", qvtest::test_certificates().ca_cert.c_str(), 1);
        unsetenv("SSL_CERT_FILE");
        qvctrl_apigw_set_timeouts_for_tests(2000, 3000);
        server.require_basic_auth("alice", "s3cret");
        server.respond(200, gateway_reply());
        config->apigw_url = server.url();
        config->apigw_user = "alice";
        config->apigw_password = "s3cret";
    }
    void TearDown() override {
        unsetenv("CURL_CA_BUNDLE");
        qvctrl_apigw_set_timeouts_for_tests(10000, 30000);
    }

    int fetch(const char* realm = "r7", const char* sid = "S01") {
        return qvctrl_get_configurations_from_apigw(config.get(), realm, sid, &scan, &mimeext,
                                                    &mimexlat, &ac);
    }

    HttpTestServer server{{.tls = true}};
    std::unique_ptr<quorvale_control_config_t> config = qvctrl_config_new();
    qvtest::LogCapture log;
    qv::json_ptr scan, mimeext, mimexlat, ac;
};

TEST_F(Apigw, GoodAnswerDeliversFourConfigurationsAndTheTenant) {
    ASSERT_EQ(fetch(), 0) << log.text();
    EXPECT_EQ(text(scan), kScan);
    EXPECT_EQ(text(mimeext), kMimeExt);
    EXPECT_EQ(text(mimexlat), kMimeXlat);
    EXPECT_EQ(text(ac), kAc);

    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/configurations/control?realmId=r7&sidName=S01");

    std::string tenant, name;
    ASSERT_EQ(qvctrl_get_tenantID_by_realmID(config->tenants, "r7", &tenant, &name), 0);
    EXPECT_EQ(tenant, "tenant-7");
    EXPECT_EQ(name, "Realm Seven");

    // The verbose transfer is in the trace, the credentials are not.
    EXPECT_TRUE(log.contains("curl > GET /configurations/control"));
    EXPECT_TRUE(log.contains("Authorization: Basic [redacted]"));
    EXPECT_FALSE(log.contains(base64("alice:s3cret")));
}

TEST_F(Apigw, DefaultRealmReadsOnlyTheConfigurations) {
    // Neither organization nor realm: fine for the fallback realm, an error for any other.
    server.respond(200, gateway_reply("organization", "realm"));

    ASSERT_EQ(fetch("default", "default"), 0) << log.text();
    EXPECT_EQ(text(ac), kAc);
    EXPECT_EQ(config->tenants.size(), 0u);

    EXPECT_NE(fetch("r7", "default"), 0);
    EXPECT_TRUE(log.contains("Failed to get realmName. No 'realm' object in response"));

    // A realm without an organization has no tenant to record, but its configurations count.
    server.respond(200, gateway_reply("organization"));
    EXPECT_EQ(fetch("r9", "S01"), 0);
    EXPECT_TRUE(log.contains("Failed to add tenant mapping"));
    EXPECT_EQ(config->tenants.size(), 0u);
}

TEST_F(Apigw, BadAnswersFailWithTheirLine) {
    const std::tuple<int, std::string, std::string> cases[] = {
        {200, std::string(QVCTRL_APIGW_MAX_REPLY, ' '), "Max 262144 Buffer size exceeded."},
        {200, "<html>gateway</html>", "Failed to parse JSON. Errorcode: "},
        {200, "[1]", "Failed to parse JSON. Errorcode: not a JSON object"},
        {200, "", "Empty reply from server for realmID r7 and SID S01"},
        {500, gateway_reply(), "curl request failed for realmID r7 and SID S01: "},
        {200, R"({"results": {}})", "No result in response for realmID r7 and SID S01"},
        {200, gateway_reply("fld_scanparameters"), "Failed to get scan config"},
        {200, gateway_reply("fld_mimetoextensionsmap"), "Failed to get mime ext map"},
        {200, gateway_reply("fld_mimetypemappings"), "Failed to get mime translations"},
        {200, gateway_reply("fld_activecontentconfiguration"), "Failed to get active content"},
    };
    for (const auto& [status, body, line] : cases) {
        log.clear();
        server.respond(status, body);
        scan.reset();
        ac.reset();
        EXPECT_NE(fetch(), 0) << line;
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        EXPECT_FALSE(ac) << line;
    }
    // What was delivered before the failing member stays with the caller.
    EXPECT_EQ(text(scan), kScan);

    // One byte less than the buffer still fits.
    std::string padded = gateway_reply();
    padded.append(QVCTRL_APIGW_MAX_REPLY - 1 - padded.size(), ' ');
    server.respond(200, padded);
    EXPECT_EQ(fetch(), 0) << log.text();
}

TEST_F(Apigw, TransferFailuresReturnTheCurlCode) {
    config->apigw_password = "wrong";
    EXPECT_EQ(fetch(), CURLE_HTTP_RETURNED_ERROR);
    config->apigw_password = "s3cret";

    // The test CA is not in the system trust store.
    unsetenv("CURL_CA_BUNDLE");
    EXPECT_EQ(fetch(), CURLE_PEER_FAILED_VERIFICATION);
    setenv("SSL_CERT_FILE", qvtest::test_certificates().ca_cert.c_str(), 1);
    EXPECT_EQ(fetch(), 0) << log.text();
    unsetenv("SSL_CERT_FILE");
    setenv("CURL_CA_BUNDLE", qvtest::test_certificates().ca_cert.c_str(), 1);

    // A gateway that never answers is given up after the total timeout.
    server.respond({.mode = HttpTestServer::Mode::no_answer});
    EXPECT_EQ(fetch(), CURLE_OPERATION_TIMEDOUT);
    server.respond({.mode = HttpTestServer::Mode::hang_up});
    EXPECT_NE(fetch(), 0);
    EXPECT_TRUE(log.contains("curl request failed for realmID r7 and SID S01: "));
}

TEST_F(Apigw, RealmAndSidThatAreNoPlainNamesNeverReachAUrl) {
    const std::string overlong(300, 'r');
    for (const char* bad :
         {"", "r 7", "r7&sidName=x", "r7#", "../r7", "r7\r\nX: y", "r%41", overlong.c_str()}) {
        EXPECT_NE(fetch(bad, "S01"), 0) << bad;
        EXPECT_NE(fetch("r7", bad), 0) << bad;
    }
    EXPECT_NE(fetch(nullptr, "S01"), 0);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(log.contains("Invalid parameters: SID: 'r7\\r\\nX: y'"));
}

TEST_F(Apigw, ConfiguredProxyCarriesTheRequest) {
    HttpTestServer origin;
    origin.require_basic_auth("alice", "s3cret");
    origin.respond(200, gateway_reply());
    HttpTestProxy proxy;
    config->apigw_url = origin.url();
    config->network_config->http_proxy =
        "http://puser:ppass@" + proxy.host() + ":" + std::to_string(proxy.port());

    ASSERT_EQ(fetch(), 0) << log.text();
    const auto via_proxy = proxy.requests();
    ASSERT_EQ(via_proxy.size(), 1u);
    EXPECT_EQ(via_proxy[0].target, origin.url("/configurations/control?realmId=r7&sidName=S01"));
    EXPECT_TRUE(via_proxy[0].header("Proxy-Authorization").has_value());
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_TRUE(log.contains("Using http proxy: http://puser:***@127.0.0.1:" +
                             std::to_string(proxy.port())));
    EXPECT_FALSE(log.contains("ppass"));
}

// The configuration bucket filled from the gateway on a miss.
class CloudFill : public Apigw {
  protected:
    void SetUp() override {
        Apigw::SetUp();
        ASSERT_TRUE(nats.start());
        ASSERT_EQ(nats.create_buckets(), 0);
        config->main_nats_config = nats.client_config();
        ASSERT_EQ(qv_nats_init(config->main_nats_config.get()), 0);
    }
    void TearDown() override {
        qv_nats_deinit(config->main_nats_config.get());
        Apigw::TearDown();
    }
    std::string raw(const std::string& key) {
        std::string value;
        return qv_nats_kv_get(config->main_nats_config.get(), QV_KV_CONFIG_BUCKET, key.c_str(),
                              &value) == 0
                   ? value
                   : "(absent)";
    }

    qvtest::NatsServer nats;
};

TEST_F(CloudFill, OneMissStoresEveryKindAndReturnsTheOneAskedForAndAFailedFetchNothing) {
    const qv::json_ptr filled =
        qvctrl_config_kv_cloud_fill(config.get(), "r7", "S01", QVCTRL_CONFIG_PREFIX_AC);
    EXPECT_EQ(text(filled), kAc);
    EXPECT_EQ(raw("scan.r7.S01"), kScan);
    EXPECT_EQ(raw("mimeext.r7.S01"), kMimeExt);
    EXPECT_EQ(raw("mimexlat.r7.S01"), kMimeXlat);
    EXPECT_EQ(raw("ac.r7.S01"), kAc);

    // A kind that is no prefix of the table (nor one compared loosely) gets nothing back, though
    // the fetch still fills the bucket.
    for (const char* other : {"ac", "AC."}) {
        EXPECT_FALSE(qvctrl_config_kv_cloud_fill(config.get(), "r8", "S01", other)) << other;
    }
    EXPECT_EQ(raw("ac.r8.S01"), kAc);

    // A failed fetch stores nothing.
    server.respond(200, gateway_reply("fld_activecontentconfiguration"));
    EXPECT_FALSE(qvctrl_config_kv_cloud_fill(config.get(), "r9", "S01", QVCTRL_CONFIG_PREFIX_SCAN));
    EXPECT_TRUE(log.contains("config KV: APIGW fetch failed for realm 'r9' SID 'S01'"));
    for (const char* key : {"scan.r9.S01", "mimeext.r9.S01", "mimexlat.r9.S01", "ac.r9.S01"}) {
        EXPECT_EQ(raw(key), "(absent)") << key;
    }
}

// Scan clients and workers in cloud mode: a first request fills the bucket from the gateway,
// every later one of any kind is answered from the bucket.
TEST_F(CloudFill, RequestsInCloudModeAskTheGatewayOncePerRealmAndSid) {
    config->cloud_mode = true;
    const auto client = [&](const std::string& body) {
        return qvtest::call_handler(qv_av_control_worker_client_request_handler, config.get(),
                                    body);
    };
    const auto service = [&](const std::string& body) {
        return qvtest::call_handler(qv_av_control_worker_service_request_handler, config.get(),
                                    body);
    };
    EXPECT_EQ(service(R"({"Command": 203, "realmID": "r7", "SID": "S01"})"),
              R"({"Active-content-definition":{"PDF":"JavaScript"},"ReturnCode":0})");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(client(R"({"Command": 100, "realmID": "r7", "SID": "S01", "RequestID": "q"})"),
              R"({"SCAN":{"MAXSIZE":"100"},"ReturnCode":0,"ReplytoRequestID":"q"})");
    EXPECT_EQ(service(R"({"Command": 205, "realmID": "r7", "SID": "S01"})"),
              R"({"MIME-translations":{"application/x-pdf":"application/pdf"},"ReturnCode":0})");
    EXPECT_EQ(server.request_count(), 1u);

    // The tenant: the gateway's answer for the realm with SID "default", then kept in the bucket.
    EXPECT_EQ(client(R"({"Command": 5, "realmID": "r7", "RequestID": "t"})"),
              R"({ "ReplytoRequestID":"t","ReturnCode" : 0 , "tenantID" : "tenant-7", )"
              R"("realmName" : "Realm Seven" })");
    EXPECT_EQ(raw("tenant.r7"), R"({"tenantID":"tenant-7","realmName":"Realm Seven"})");
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/configurations/control?realmId=r7&sidName=default");
    EXPECT_EQ(client(R"({"Command": 6, "realmID": "r7", "SID": "S01", "Hostname": "h",)"
                     R"( "RequestID": "i", "Services": []})"),
              R"({"ReplytoRequestID":"i","tenantID":"tenant-7","realmName":"Realm Seven",)"
              R"("SCAN":{"MAXSIZE":"100"},"Services":[],"ReturnCode":0})");
    EXPECT_EQ(server.request_count(), 2u);

    // A gateway that fails answers each kind with its failure text, and nothing is cached.
    server.respond(500, "oops");
    EXPECT_EQ(service(R"({"Command": 204, "realmID": "r8", "SID": "S01"})"),
              R"({"ReturnCode": -1000, "Error": "Failed to load MIME extensions mapping config"})");
    EXPECT_EQ(client(R"({"Command": 5, "realmID": "r8", "RequestID": "t"})"),
              R"({ "ReplytoRequestID":"t","ReturnCode" : -1000 , "Error" : "Failed to retrieve )"
              R"(tenantID or realmName" })");
    EXPECT_EQ(raw("mimeext.r8.S01"), "(absent)");
}

}  // namespace
