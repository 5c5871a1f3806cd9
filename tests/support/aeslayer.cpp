/*
 * Frames, encrypts and decrypts player packet streams on libcrypto for tests. A packet is the four
 * bytes ZKSF, type, sequence, a little-endian 32-bit length and a CRC-8 over those ten bytes,
 * followed by the payload and a little-endian CRC-16 when the payload is not empty. EncryptStream
 * splits a plain stream; each type 0 packet starts a new key and CBC chain with a 33-byte prefix,
 * and later types 1, 2 and 4 continue that chain. DecryptStream walks the same order, rebuilding
 * the chain from each type 7 prefix and stripping the padding.
 */
#include "tests/support/aeslayer.h"

#include <openssl/evp.h>

#include <utility>

#include "interfaces/netaes.h"

namespace aeslayer {
namespace {

constexpr size_t kBlock = 16;
// Mode byte, 16-byte salt and 16-byte MD5 verifier: 1 + 16 + 16 = 33.
constexpr size_t kPrefix = 33;

Bytes Md5(const Bytes& data) {
    Bytes out(16);
    unsigned int n = 0;
    // EVP_Digest writes the 16-byte MD5 into the presized buffer; the returned length n is not
    // checked.
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// The key text goes in as UTF-16LE, low byte first, and stops at the first NUL character; then
// come the fixed key constant, the sequence byte and exactly 16 salt bytes, so salt must point at
// 16 readable bytes.
Bytes KeyHashInput(const std::u16string& keyText, uint8_t sequence, const uint8_t* salt) {
    Bytes in;
    for (char16_t c : keyText) {
        if (c == 0) break;
        in.push_back((uint8_t)(c & 0xFF));
        in.push_back((uint8_t)(c >> 8));
    }
    in.insert(in.end(), NetAesKeyConstant, NetAesKeyConstant + NetAesConstantSize);
    in.push_back(sequence);
    in.insert(in.end(), salt, salt + 16);
    return in;
}

// Bitwise CRC over the ten header bytes, starting at 0xFF, most significant bit first, with no
// final XOR; Frame writes it and SplitPackets checks it.
uint8_t Crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0x18) : (uint8_t)(crc << 1);
    }
    return crc;
}

// Starts at 0xFFFF, most significant bit first, with no final XOR; Frame stores it low byte first
// after the payload.
uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

Bytes Padded(const Bytes& record) {
    Bytes out = record;
    // Always adds 1 to 16 bytes of the pad value: a 5-byte record gets eleven bytes of 11, and a
    // 16-byte record gets a whole extra block of sixteen 16s.
    const size_t pad = kBlock - record.size() % kBlock;
    out.insert(out.end(), pad, (uint8_t)pad);
    return out;
}

}  // namespace

// Hashes the key input once, XORs that 16-byte hash into 64 bytes of 0x36 and into 64 bytes of
// 0x5C, and hashes each. The two results joined give 32 bytes, kept whole for mode 2 and cut to 16
// for any other mode.
Bytes DerivedKey(const std::u16string& keyText, uint8_t sequence, const uint8_t* salt, int mode) {
    const Bytes value = Md5(KeyHashInput(keyText, sequence, salt));
    Bytes inner(64, 0x36), outer(64, 0x5C);
    for (size_t i = 0; i < value.size(); i++) {
        inner[i] ^= value[i];
        outer[i] ^= value[i];
    }
    Bytes key = Md5(inner);
    const Bytes second = Md5(outer);
    key.insert(key.end(), second.begin(), second.end());
    key.resize(mode == 2 ? 32 : 16);
    return key;
}

// Uses the same input as the key hash plus the verifier constant, so DecryptStream can reject a
// wrong key text before decrypting with it.
Bytes Verifier(const std::u16string& keyText, uint8_t sequence, const uint8_t* salt) {
    Bytes in = KeyHashInput(keyText, sequence, salt);
    in.insert(in.end(), NetAesVerifierConstant, NetAesVerifierConstant + NetAesConstantSize);
    return Md5(in);
}

Chain::Chain(const Bytes& key, bool bEncrypt) {
    // Each chain starts with a zero vector at a type 0 packet's new key; after that the last block
    // carries over from packet to packet.
    const uint8_t iv[kBlock] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A 32-byte key selects AES-256 and any other size AES-128; DerivedKey gives 16 bytes for
    // every mode but 2.
    EVP_CipherInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(), iv,
                      bEncrypt ? 1 : 0);
    // Padding is off because Padded and unpad handle PKCS#7 themselves, and so that decryption
    // returns every block at once instead of holding the last one back.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    m_ctx = ctx;
}

Chain::~Chain() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_ctx)); }

// The moved-from chain is left empty, so its destructor frees nothing and its bool test reads
// false.
Chain::Chain(Chain&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Chain& Chain::operator=(Chain&& other) noexcept {
    // The swap hands the old context to the source, which frees it when destroyed; in
    // EncryptStream that source is the temporary Chain.
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Chain::Run(uint8_t* p, size_t n) {
    int out = 0;
    // Works in place and keeps the CBC state between calls; n must be a whole number of blocks,
    // and the out count is ignored.
    if (n > 0) EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(m_ctx), p, &out, p, (int)n);
}

std::vector<Packet> SplitPackets(const Bytes& stream) {
    std::vector<Packet> out;
    size_t p = 0;
    // 11 bytes is the smallest packet, a header with no payload; a payload of L bytes makes 13 +
    // L, so 3 payload bytes make 16.
    while (p + 11 <= stream.size()) {
        const uint8_t* h = stream.data() + p;
        // A bad mark or header CRC, a short tail or a bad payload CRC ends the split without
        // error, returning the packets before it.
        if (h[0] != 'Z' || h[1] != 'K' || h[2] != 'S' || h[3] != 'F' || Crc8(h, 10) != h[10]) break;
        const size_t length = (size_t)h[6] | (size_t)h[7] << 8 | (size_t)h[8] << 16 | (size_t)h[9] << 24;
        const size_t size = length == 0 ? 11 : 13 + length;
        if (p + size > stream.size()) break;
        if (length > 0 && Crc16(h + 11, length) != (uint16_t)(h[11 + length] | h[12 + length] << 8)) break;
        out.push_back({h[4], h[5], Bytes(h + 11, h + 11 + length)});
        p += size;
    }
    return out;
}

Bytes Frame(const Packet& packet) {
    const size_t n = packet.payload.size();
    // Writes the layout SplitPackets reads; an empty payload gets no CRC-16, matching the 11-byte
    // size there.
    Bytes b = {'Z',
               'K',
               'S',
               'F',
               packet.type,
               packet.sequence,
               (uint8_t)n,
               (uint8_t)(n >> 8),
               (uint8_t)(n >> 16),
               (uint8_t)(n >> 24)};
    b.push_back(Crc8(b.data(), 10));
    if (n > 0) {
        b.insert(b.end(), packet.payload.begin(), packet.payload.end());
        const uint16_t crc = Crc16(packet.payload.data(), n);
        b.push_back((uint8_t)crc);
        b.push_back((uint8_t)(crc >> 8));
    }
    return b;
}

Bytes EncryptStream(const Bytes& plain, const std::u16string& keyText, int mode, uint8_t saltSeed) {
    Bytes out;
    Chain chain;
    uint8_t saltByte = saltSeed;
    // Packets are taken by value, so type and payload are rewritten in the copy before framing.
    // Other types, and types 1, 2 and 4 before any type 0, go out unchanged.
    for (Packet packet : SplitPackets(plain)) {
        if (packet.type == 0) {
            Bytes prefix = {(uint8_t)mode};
            // Salt byte i is saltByte + 29 * i, wrapping at 256, and saltByte rises by one per
            // header: with seed 1 the first salt begins 1, 30, 59 and the second 2, 31, 60.
            for (int i = 0; i < 16; i++) prefix.push_back((uint8_t)(saltByte + i * 29));
            saltByte++;
            const Bytes verifier = Verifier(keyText, packet.sequence, prefix.data() + 1);
            prefix.insert(prefix.end(), verifier.begin(), verifier.end());
            // Each header replaces the chain and frees the previous one, so later data packets run
            // on the newest key.
            chain = Chain(DerivedKey(keyText, packet.sequence, prefix.data() + 1, mode), true);
            Bytes body = Padded(packet.payload);
            chain.Run(body.data(), body.size());
            prefix.insert(prefix.end(), body.begin(), body.end());
            packet.payload = prefix;
            packet.type = 7;
        } else if ((packet.type == 1 || packet.type == 2 || packet.type == 4) && chain) {
            packet.payload = Padded(packet.payload);
            chain.Run(packet.payload.data(), packet.payload.size());
            // 1 and 2 become 8 and 9, and 4 becomes 10; type 0 became 7 above.
            packet.type = (uint8_t)(packet.type == 4 ? 10 : packet.type + 7);
        }
        const Bytes framed = Frame(packet);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

bool DecryptStream(const Bytes& stream, const std::u16string& keyText, std::vector<Packet>* pPlain,
                   std::string* pError) {
    Chain chain;
    // Rejects an empty or partial-block payload before decrypting, then checks the PKCS#7 tail: a
    // last byte from 1 to 16 and that many equal bytes; a tail ending 03 03 03 loses three bytes.
    auto unpad = [&](Bytes* p, const std::string& what) {
        if (p->empty() || p->size() % kBlock != 0) {
            *pError = what + ": ciphertext of " + std::to_string(p->size()) + " bytes";
            return false;
        }
        chain.Run(p->data(), p->size());
        const uint8_t pad = p->back();
        if (pad == 0 || pad > kBlock) {
            *pError = what + ": pad byte " + std::to_string(pad);
            return false;
        }
        for (size_t i = p->size() - pad; i < p->size(); i++) {
            if ((*p)[i] != pad) {
                *pError = what + ": pad bytes differ";
                return false;
            }
        }
        p->resize(p->size() - pad);
        return true;
    };
    for (Packet packet : SplitPackets(stream)) {
        const std::string what = "packet " + std::to_string(packet.sequence) + " type " + std::to_string(packet.type);
        if (packet.type == 7) {
            // Fewer than 33 bytes cannot hold the mode, salt and verifier.
            if (packet.payload.size() < kPrefix) {
                *pError = what + ": no key exchange";
                return false;
            }
            const uint8_t* salt = packet.payload.data() + 1;
            // Compares the recomputed verifier with payload bytes 17 to 32, so a wrong key text
            // fails here rather than as bad padding.
            if (Verifier(keyText, packet.sequence, salt) != Bytes(salt + 16, salt + 32)) {
                *pError = what + ": verifier does not fit the key text";
                return false;
            }
            // The mode byte, payload[0], picks the key length just as EncryptStream's mode did.
            chain = Chain(DerivedKey(keyText, packet.sequence, salt, packet.payload[0]), false);
            packet.payload.erase(packet.payload.begin(), packet.payload.begin() + kPrefix);
            if (!unpad(&packet.payload, what)) return false;
            packet.type = 0;
        } else if (packet.type >= 8 && packet.type <= 10) {
            if (!chain) {
                *pError = what + ": before any key exchange";
                return false;
            }
            if (!unpad(&packet.payload, what)) return false;
            // Maps back the other way: 10 becomes 4, and 8 and 9 become 1 and 2.
            packet.type = (uint8_t)(packet.type == 10 ? 4 : packet.type - 7);
        } else if (packet.type != 3) {
            *pError = what + ": in clear in an encrypted stream";
            return false;
        }
        pPlain->push_back(std::move(packet));
    }
    return true;
}

}  // namespace aeslayer
