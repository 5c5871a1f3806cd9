// DigestText, the user name and password digests of the logon proof that
// the sink and the live reader both compute. The expected values are MD5
// digests worked out apart from this code (the text as UTF-16LE, then the
// salt).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filtercommon/handshakedigest.h"
#include "interfaces/netsnkhandshake.h"

namespace {

std::string Hex(const BYTE* pb, size_t cb) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < cb; i++) {
        std::snprintf(two, sizeof two, "%02x", pb[i]);
        text += two;
    }
    return text;
}

TEST(HandshakeDigest, DigestTextHashesTheUtf16LeCodeUnitsUpToTheFirstNulThenTheSalt) {
    struct Case {
        const char* what;
        std::u16string text;
        size_t cch;
        const BYTE* salt;
        const char* digest;
    };
    const Case cases[] = {
        {"a user name", u"viewer", 6, NetSnkUserNameSalt, "fc16424371ea6154e498e7ccb254e9c9"},
        {"the same text under the password salt", u"viewer", 6, NetSnkPasswordSalt, "00da1ae7108b909889c042e32fe841e9"},
        {"no text: the salt alone", u"", 0, NetSnkUserNameSalt, "e990d1fa6a4d5b776227ed1112b5d60f"},
        {"a NUL inside the counted text ends it", std::u16string(u"ab\0cd", 5), 5, NetSnkUserNameSalt,
         "febe2abf90159629a631bfcc9f330ded"},
        {"the count ends the text before its NUL", u"secret", 3, NetSnkPasswordSalt,
         "d845810664495e3a7aebfac675a7ce10"},
        {"code units above 0xFF keep their high byte", u"\u00e9\u20ac", 2, NetSnkPasswordSalt,
         "87124d408c4364af1089e4c564c9fd04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE out[16];
        DigestText(out, c.text.c_str(), c.cch, c.salt);
        EXPECT_EQ(Hex(out, sizeof out), c.digest);
    }
}

}  // namespace
