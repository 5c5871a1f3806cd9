// The stream's AES layer written a second time for tests, benchmarks and the
// fuzz target, from its definition and on libcrypto directly: the key-text
// hash, the verifier, the key expansion of a derived AES key, PKCS#7 padding
// and one CBC chain per stream header. It shares no code with the
// components or with the platform's CryptoAPI, so that a fault there cannot
// hide behind the same fault here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aeslayer {

using Bytes = std::vector<uint8_t>;

// Mode bytes: 1 AES-128, 2 AES-256.
Bytes DerivedKey(const std::u16string& keyText, uint8_t sequence, const uint8_t* salt, int mode);
Bytes Verifier(const std::u16string& keyText, uint8_t sequence, const uint8_t* salt);

// CBC with a zero vector, running on across calls; whole blocks only.
class Chain {
public:
    Chain() = default;
    Chain(const Bytes& key, bool bEncrypt);
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    Chain(Chain&& other) noexcept;
    Chain& operator=(Chain&& other) noexcept;
    void Run(uint8_t* p, size_t n);
    explicit operator bool() const { return m_ctx != nullptr; }

private:
    void* m_ctx = nullptr;
};

struct Packet {
    uint8_t type;
    uint8_t sequence;
    Bytes payload;
};

// Whole packets, one after another from the first byte; stops at the first
// byte that starts no valid packet.
std::vector<Packet> SplitPackets(const Bytes& stream);
Bytes Frame(const Packet& packet);

// The encrypted form of a plain packet stream, packet by packet with the
// same sequence numbers: types 0, 1, 2 and 4 become 7 to 10, everything else
// stays. Salts come from `saltSeed` and count up, so the bytes repeat.
Bytes EncryptStream(const Bytes& plain, const std::u16string& keyText, int mode, uint8_t saltSeed = 1);

// Reads an encrypted stream back into plain packets (types 0, 1, 2, 4).
// False, with a description, at the first packet that does not verify,
// decrypt or unpad exactly.
bool DecryptStream(const Bytes& stream, const std::u16string& keyText, std::vector<Packet>* pPlain,
                   std::string* pError);

}  // namespace aeslayer
