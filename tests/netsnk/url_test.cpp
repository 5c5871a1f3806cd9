// The address a sink listens on, formed from its file name, as a table; no
// socket is opened.
#include <gtest/gtest.h>

#include "netsnk/netsnkurl.h"
#include "wininet.h"

namespace {

TEST(ListenUrl, FormsFromEveryKindOfName) {
    struct {
        const char16_t* name;
        const char16_t* url;
    } cases[] = {
        {u"zksf://10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"ZKSF://10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"ZkSf://10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"zksf:qvtcpip://0.0.0.0:9000", u"qvtcpip://0.0.0.0:9000"},
        {u"zksf://user:secret@10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"zksf://user@10.0.0.5:9000", u"qvtcpip://10.0.0.5:9000"},
        {u"zksf://10.0.0.5", u"qvtcpip://10.0.0.5"},
    };
    for (const auto& c : cases) {
        std::u16string url;
        std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        SCOPED_TRACE(name);
        ASSERT_EQ(FormListenUrl(c.name, &url), S_OK);
        EXPECT_EQ(url, c.url);
    }
}

TEST(ListenUrl, NamesThatCannotBeAUrlFailWithTheUrlError) {
    // A name outside ASCII needs more narrowed bytes than UTF-16 units:
    // 300 three-byte characters in the host overflow its 256-byte buffer.
    std::u16string longHost = u"zksf://" + std::u16string(300, u'\u20AC') + u":9000";
    struct {
        std::u16string name;
        HRESULT hr;
    } cases[] = {
        {u"zksf://10.0.0.5:99999", HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_URL)},
        {u"zksf:", HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME)},
        {longHost, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    for (const auto& c : cases) {
        std::u16string url;
        EXPECT_EQ(FormListenUrl(c.name.c_str(), &url), c.hr) << std::string(c.name.begin(), c.name.begin() + 12);
    }
    std::u16string url;
    EXPECT_EQ(FormListenUrl(nullptr, &url), E_POINTER);
}

}  // namespace
