// The reader's URLs: zksf://host[:port] with the connection server's rules
// (dotted IPv4 hosts as inet_addr takes them, port 27015 when none or 0),
// and the errors that tell a bad URL from a refused one.
#include <gtest/gtest.h>

#include "kernel.h"
#include "livereader/liveurl.h"
#include "winerror.h"

namespace livetest {
namespace {

const HRESULT kInvalidUrl = HRESULT_FROM_WIN32(12005L);    // ERROR_INTERNET_INVALID_URL
const HRESULT kOtherScheme = HRESULT_FROM_WIN32(12006L);   // ERROR_INTERNET_UNRECOGNIZED_SCHEME
const HRESULT kNotAnAddress = HRESULT_FROM_WIN32(12007L);  // ERROR_INTERNET_NAME_NOT_RESOLVED
const HRESULT kCredentials = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

TEST(LiveUrl, TakesTheConnectionServersAddressesOnly) {
    const struct {
        const char16_t* url;
        HRESULT expected;
        const char* address;  // "a.b.c.d:port" on success
    } cases[] = {
        {u"zksf://127.0.0.1:5000", S_OK, "127.0.0.1:5000"},
        {u"zksf://10.0.0.5", S_OK, "10.0.0.5:27015"},
        {u"zksf://10.0.0.5:0", S_OK, "10.0.0.5:27015"},
        {u"ZKSF://10.0.0.5:9000", S_OK, "10.0.0.5:9000"},
        {u"zksf://10.0.0.5:9000/", S_OK, "10.0.0.5:9000"},
        {u"zksf://10.0.0.5:9000/ignored/path", S_OK, "10.0.0.5:9000"},
        {u"zksf://127.1:65535", S_OK, "127.0.0.1:65535"},
        {u"zksf://10.0.0.5:65536", kInvalidUrl, nullptr},
        {u"zksf://10.0.0.5:-1", kInvalidUrl, nullptr},
        {u"zksf://host.example:9000", kNotAnAddress, nullptr},
        {u"zksf://10.0.0.256:9000", kNotAnAddress, nullptr},
        {u"zksf://", kNotAnAddress, nullptr},
        {u"zksf://:9000", kNotAnAddress, nullptr},
        {u"zksf://user:s3cr3t@10.0.0.5:9000", kCredentials, nullptr},
        {u"zksf://user@10.0.0.5", kCredentials, nullptr},
        {u"zksf://:s3cr3t@10.0.0.5", kCredentials, nullptr},
        {u"qvtcpip://10.0.0.5:9000", kOtherScheme, nullptr},
        {u"10.0.0.5:9000", kOtherScheme, nullptr},
        {u"", kOtherScheme, nullptr},
    };
    for (const auto& c : cases) {
        LiveAddress address;
        std::string why;
        const std::string url = vorn::Utf16ToUtf8(c.url);
        EXPECT_EQ(CLiveUrl::Parse(c.url, &address, &why), c.expected) << url << ": " << why;
        if (c.address) {
            EXPECT_EQ(address.text, c.address) << url;
        } else {
            EXPECT_FALSE(why.empty()) << url << ": a failure says why";
        }
        EXPECT_EQ(why.find("s3cr3t"), std::string::npos) << url << ": the reason never repeats a password";
    }
}

}  // namespace
}  // namespace livetest
