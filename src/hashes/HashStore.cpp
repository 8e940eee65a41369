/*
 * Makes MD5 digests as upper-case hex and clears recorded hashes by kind. StreamMD5Hex, FileMD5Hex
 * and MD5Stream take their data whole, from a file in chunks, or piece by piece, and throw
 * runtime_error when OpenSSL reports a failure. ClearHashes sorts the store's keys with
 * hashKindOf(), deletes the matching ones in batches and has the fingerprints of the same kind
 * forgotten, so that both stores are cleared together.
 */
#include "hashes/HashStore.h"
#include "common/AsciiCase.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "app/ThreadsafeInifile.h"
#include "hashes/Fingerprints.h"
#include "translation/Translation.h"

namespace qrvl {

namespace {

// Frees the context on every way out, a throw included; callers must test ctx, which is null when
// the allocation fails.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::string hexOf(const unsigned char* digest, unsigned length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High four bits first: 0xAF becomes "AF".
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0F];
    }
    return out;
}
} // namespace

std::string StreamMD5Hex(std::string_view data)
{
    DigestContext d;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(d.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(d.ctx, digest, &length) != 1)
        throw std::runtime_error("MD5 digest failed");
    return hexOf(digest, length);
}

void PrepareDigests()
{
    // The library initialises itself and finds its MD5 on the first digest; a throw here
    // would come again, and be reported, at the first real one.
    try {
        StreamMD5Hex({});
    } catch (const std::runtime_error&) {
    }
}

MD5Stream::MD5Stream() : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
        throw std::runtime_error("MD5 digest failed");
    }
}

MD5Stream::~MD5Stream()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void MD5Stream::add(std::string_view data)
{
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data.data(), data.size()) != 1)
        throw std::runtime_error("MD5 digest failed");
}

// Finishes the digest in place, so call it once, after the last add(); OpenSSL allows no further
// update on a finished context.
std::string MD5Stream::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length) != 1)
        throw std::runtime_error("MD5 digest failed");
    return hexOf(digest, length);
}

std::string FileMD5Hex(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + file.string());
    DigestContext d;
    if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // A last read that comes up short sets the fail state, yet its bytes still count: 2.5 MiB
        // arrive as 1, 1 and 0.5 MiB.
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(d.ctx, buffer.data(), static_cast<std::size_t>(got)) != 1)
            throw std::runtime_error("MD5 digest failed");
    }
    // End of file also ends the loop, so bad() is what tells a real read error from it.
    if (in.bad())
        throw std::runtime_error("Cannot read " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(d.ctx, digest, &length) != 1)
        throw std::runtime_error("MD5 digest failed");
    return hexOf(digest, length);
}

HashKind hashKindOf(std::string_view key)
{
    // Standalone keys are relative to the chosen folder and start with anything, so the
    // extension decides; an archive's own key and the keys of its inner files are BSA.
    const auto endsWith = [&](std::string_view suffix) {
        return key.size() >= suffix.size() && startsWithIgnoringAsciiCase(key.substr(key.size() - suffix.size()), suffix);
    };
    // Comes before the extension tests, so "x.bsa\textures\a.dds" is Bsa and not Dds.
    for (std::size_t i = 0; i + 5 <= key.size(); ++i)
        if (startsWithIgnoringAsciiCase(key.substr(i), ".bsa\\"))
            return HashKind::Bsa;
    if (endsWith(".bsa"))
        return HashKind::Bsa;
    if (endsWith(".dds"))
        return HashKind::Dds;
    if (endsWith(".nif"))
        return HashKind::Nif;
    // Keys with some other extension go by their top folder.
    if (startsWithIgnoringAsciiCase(key, "textures\\"))
        return HashKind::Dds;
    if (startsWithIgnoringAsciiCase(key, "meshes\\"))
        return HashKind::Nif;
    // Anything unrecognised counts as Bsa, so All is never returned.
    return HashKind::Bsa;
}

int clearPercent(std::size_t i, std::size_t count)
{
    // A single key would divide by zero: it is the whole list, so 0% at its start.
    if (count < 2)
        return 0;
    // Expects i below count. With 251 keys, the steps at 0, 100 and 200 show 0, 40 and 80%.
    return static_cast<int>(std::nearbyint(static_cast<double>(i) / static_cast<double>(count - 1) * 100.0));
}

void ClearHashes(HashKind kind, TThreadsafeInifile& store, ClearHashesUi& ui, FingerprintStore* fingerprints)
{
    if (kind == HashKind::All) {
        store.EraseSection(kHashSection);
        if (fingerprints)
            fingerprints->forget();
        ui.showMessage(Translate("All hashes were cleared"));
        return;
    }
    if (fingerprints)
        fingerprints->forget([kind](const std::string& key) { return hashKindOf(key) == kind; });
    ui.showWait(Translate("Removing hashes..."), Translate("Completed:") + " 0%");
    std::vector<std::string> keys;
    store.ReadSection(kHashSection, keys);
    const std::size_t count = keys.size();
    std::vector<std::string> doomed;
    std::string failure; // the first error of a removal; the message then says so
    // An error does not stop the clearing: later batches are still tried, the first message is
    // kept, and the failed keys are dropped from the list, not tried again.
    const auto removeDoomed = [&] {
        try {
            store.DeleteKeys(kHashSection, doomed);
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = e.what();
        }
        doomed.clear();
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (hashKindOf(keys[i]) == kind)
            doomed.push_back(keys[i]);
        if (i % 100 == 0) {
            // Removed in batches at each progress step: one rewrite of the file per
            // hundred keys instead of one per key.
            removeDoomed();
            ui.setWaitLabel(Translate("Completed:") + " " + std::to_string(clearPercent(i, count)) + "%");
        }
    }
    // Takes the keys after the last progress step: with 250 keys, those from index 201 to 249.
    removeDoomed();
    ui.hideWait();
    // Indexed by the kind's value, so the order must follow HashKind; All has already returned
    // above.
    static constexpr const char* kPrefixes[] = {"DDS ", "NIF ", "BSA "};
    if (!failure.empty()) {
        ui.showMessage(Translate("Failed to clear hashes: ") + failure);
        return;
    }
    ui.showMessage(kPrefixes[static_cast<int>(kind)] + Translate("hashes were cleared"));
}

} // namespace qrvl
