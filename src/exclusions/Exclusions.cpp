/*
 * Decides whether a texture or mesh is left alone, by matching its path against user, built-in and
 * base masks. User lists and the base source are replaced by building the new object aside and
 * swapping a shared pointer under a lock; a test copies the pointer out and matches without that
 * lock. User lists are compiled when replaced, the others when a test first needs them, and the
 * base list again once its version string differs. UserListFile connects a user list with its
 * file.
 */
#include "exclusions/Exclusions.h"
#include "translation/Translation.h"

#include "app/DebugTrace.h"
#include "app/ThreadsafeInifile.h"

#include <sys/stat.h>

namespace qrvl {

// Entries must be well formed: a malformed one would throw out of builtInTextures, before any
// other list is tried, in every texture test.
const std::vector<std::string_view> kBuiltInTextureMasks = {
    "*\\MGE\\*",
    "*FaceGenData*",
    "*\\water\\*",
    "*\\sky\\skyrimcloud*",
    "*\\fxwatertile*",
};

const std::vector<std::string_view> kBuiltInMeshMasks = {
    "*\\Gun\\FireGun.nif",
    "*\\dragonbone\\1stpersondragonbonesword.nif",
    "*\\airship\\airshipdetails.nif",
    "*\\iron\\1stpersondragonbonesword.nif",
    "*\\iron\\snakebattleaxe.nif",
    "*\\interface\\intperkskydome.nif",
    "*\\Veyrith\\Romantic outfit\\Dress\\Boots_*.nif",
    "*\\*water*.nif",
    "*\\grass\\*",
    "*\\*skeleton*.nif",
    "*\\furniture\\blacksmithforgemarker*",
    "*\\clutter\\common\\metalcage01.nif",
    "*\\loadscreenart\\loadscreenmetalcage.nif",
    "*\\Optic\\OpticDustEffects.nif",
    "*\\clutter\\horsetrough\\*",
    "*\\clutter\\books\\*",
    "*\\architecture\\whiterun\\wreffects\\*",
    "*\\reapermeshes\\*body_*",
};

namespace {

std::vector<FileMask> compileAll(const std::vector<std::string_view>& masks)
{
    std::vector<FileMask> compiled;
    compiled.reserve(masks.size());
    for (std::string_view mask : masks)
        compiled.emplace_back(mask);
    return compiled;
}

const std::vector<FileMask>& builtInTextures()
{
    // A function-local static is built once even when several workers arrive together; the later
    // ones wait for it.
    static const std::vector<FileMask> masks = compileAll(kBuiltInTextureMasks);
    return masks;
}

const std::vector<FileMask>& builtInMeshes()
{
    static const std::vector<FileMask> masks = compileAll(kBuiltInMeshMasks);
    return masks;
}

} // namespace

// Starts with an empty snapshot, so m_current is never null and callers of snapshot() need no
// check.
UserMaskList::UserMaskList()
    : m_current(std::make_shared<const Snapshot>())
{
}

void UserMaskList::replace(std::vector<std::string> lines)
{
    // Compiled here, on the editor's thread, so the workers only match.
    auto next = std::make_shared<Snapshot>();
    // Empty lines get no entry in masks and errors but stay in lines, so the indexes differ: for
    // "a", "", "b" the mask of the third line has index 1.
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        try {
            next->masks.push_back(std::make_shared<const FileMask>(line));
            next->errors.emplace_back();
        } catch (const MaskError& e) {
            // Both vectors grow together on either path, which keeps an error at the index of its
            // mask.
            next->masks.push_back(nullptr);
            next->errors.emplace_back(e.what());
        }
    }
    for (const std::string& error : next->errors)
        if (!error.empty()) {
            // Taken only once errors is complete, because a growing vector would move its strings.
            // The pointer then lives as long as the snapshot that holds both.
            next->firstError = &error;
            break;
        }
    // With an error present, masks holds null entries, so the set stays empty; test throws on
    // firstError before it looks at the set.
    if (!next->firstError)
        next->set = MaskSet(next->masks);
    next->lines = std::move(lines);
    std::shared_ptr<const Snapshot> published = std::move(next);
    std::lock_guard guard(m_lock);
    // After the swap, published holds the old snapshot. The guard, declared later, is destroyed
    // first, so an old list that nobody else holds is freed outside the lock.
    m_current.swap(published);
}

std::optional<MaskProblem> FindBadMask(const std::vector<std::string>& lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        try {
            FileMask mask(lines[i]);
        } catch (const MaskError& e) {
            // Counted over all lines, empty ones included, so the number is the one an editor
            // shows.
            return MaskProblem{static_cast<int>(i + 1), lines[i], e.what(), e.fault(), e.position()};
        }
    }
    return std::nullopt;
}

std::string MaskProblemText(const MaskProblem& problem)
{
    const char* text = nullptr;
    switch (problem.fault) {
    case MaskFault::UnclosedSet:
        text = "The \"[\" at character %s starts a set of characters that no \"]\" closes. For a \"[\" "
               "itself write [[].";
        break;
    case MaskFault::EmptySet:
        text = "The set at character %s is empty: \"[]\" must hold at least one character.";
        break;
    case MaskFault::RangeWithoutStart:
        text = "The \"-\" at character %s starts a range with no first character. For a dash itself put it "
               "last in the set: [a-].";
        break;
    case MaskFault::TooManyStars:
        text = "The \"*\" at character %s is one too many: a mask may hold at most 30 runs of stars.";
        break;
    case MaskFault::None:
        return problem.reason;
    }
    // The number goes in after translation, so Translate gets the same text whatever the position
    // is.
    return ReplaceAll(Translate(text), "%s", std::to_string(problem.position));
}

std::shared_ptr<const UserMaskList::Snapshot> UserMaskList::snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_current;
}

// The reader and, per section, the list compiled from it; a test that finds the version
// changed compiles again (one thread does, the others wait for its result).
class ExclusionRules::BaseSource {
public:
    BaseSource(BaseListReader reader, BaseListVersion version)
        : m_reader(std::move(reader))
        , m_version(std::move(version))
    {
    }

    std::shared_ptr<const CompiledBase> compiled(std::string_view section, int index)
    {
        // The version is taken before the values are read. If the file changes during the read,
        // the result carries the older version and the next test compiles again; taken afterwards,
        // it could label old masks as current.
        const std::string version = m_version ? m_version() : std::string();
        std::lock_guard guard(m_lock);
        // A reference to the section's own slot, so storing through it below updates the cache.
        // DDS and NIF are refreshed separately, each when it is next tested.
        std::shared_ptr<const CompiledBase>& held = m_compiled[index];
        if (held && held->version == version)
            return held;
        auto next = std::make_shared<CompiledBase>();
        next->version = version;
        std::vector<std::shared_ptr<const FileMask>> masks;
        for (unsigned n = 1;; ++n) {
            const std::string value = m_reader(section, "exclude" + std::to_string(n), "NULL");
            if (value == "NULL")
                break;
            try {
                masks.push_back(std::make_shared<const FileMask>(value));
            } catch (const MaskError& e) {
                // The masks before the malformed one are kept and nothing after it is read, so
                // test can still find an earlier match before it raises this error.
                next->error = e.what();
                break;
            }
        }
        next->set = MaskSet(std::move(masks));
        held = std::move(next);
        // Returned as a shared pointer, so a caller still matching keeps its list alive when
        // another thread replaces the slot.
        return held;
    }

private:
    BaseListReader m_reader;
    BaseListVersion m_version;
    std::mutex m_lock;
    std::shared_ptr<const CompiledBase> m_compiled[2]; // DDS, NIF
};

namespace {

// The base list file's identity, size and modification time, or "" when it is missing.
std::string fileVersion(const std::string& path)
{
    struct stat st {};
    // A missing file has the version "", so its appearance or removal changes the answer and leads
    // to a new compile.
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":"
        + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

void ExclusionRules::setBaseList(BaseListReader reader, BaseListVersion version)
{
    // A new source starts with empty slots, so both sections are compiled afresh. After the swap,
    // next holds the old source, which is released once the guard has unlocked.
    auto next = reader ? std::make_shared<BaseSource>(std::move(reader), std::move(version)) : nullptr;
    std::lock_guard guard(m_lock);
    m_baseList.swap(next);
}

void ExclusionRules::useBaseListStore(std::shared_ptr<TThreadsafeInifile> store)
{
    if (!store) {
        setBaseList({});
        return;
    }
    // Copied out before store is moved into the reader below.
    std::string path = store->FileName();
    setBaseList(
        [store = std::move(store)](std::string_view section, std::string_view key, std::string_view def) {
            return store->ReadString(section, key, def);
        },
        [path = std::move(path)] { return fileVersion(path); });
}

void ExclusionRules::setTrace(ExclusionTrace trace)
{
    auto next = trace ? std::make_shared<const ExclusionTrace>(std::move(trace)) : nullptr;
    std::lock_guard guard(m_lock);
    m_trace.swap(next);
}

bool ExclusionRules::test(std::string_view path, const UserMaskList& user,
    const std::vector<FileMask>& builtIn, std::string_view section, int sectionIndex) const
{
    // Every user line is tried, so a malformed one is always reached.
    const auto list = user.snapshot();
    // Thrown before any matching: one malformed line fails the test even when another line would
    // match this path.
    if (list->firstError)
        throw MaskError(*list->firstError);
    bool excluded = list->set.anyMatches(path);

    bool builtInMatched = false;
    for (const FileMask& mask : builtIn) {
        if (mask.matches(path)) {
            builtInMatched = excluded = true;
            break;
        }
    }

    std::shared_ptr<BaseSource> baseList;
    std::shared_ptr<const ExclusionTrace> trace;
    {
        // Only the pointers are copied under the lock, so a slow compile does not block
        // setBaseList, and a source replaced meanwhile stays alive until this test ends.
        std::lock_guard guard(m_lock);
        baseList = m_baseList;
        trace = m_trace;
    }

    // A match in the user's list does not skip this step. If no base mask matches and the base
    // list holds a malformed one, the test throws even for a path already excluded.
    if (!builtInMatched && baseList) {
        const auto base = baseList->compiled(section, sectionIndex);
        // A match wins over the error: if exclude1 matches and exclude2 is malformed, the file is
        // excluded and nothing is thrown.
        if (base->set.anyMatches(path))
            excluded = true;
        else if (!base->error.empty())
            throw MaskError(base->error);
    }

    if (excluded && trace)
        (*trace)("File is excluded");
    return excluded;
}

bool ExclusionRules::isTextureExcluded(std::string_view path) const
{
    // Section name and index must stay paired, because the index alone picks the cache slot; two
    // sections sharing an index would be served each other's masks.
    return test(path, m_userTextures, builtInTextures(), "DDS", 0);
}

bool ExclusionRules::isMeshExcluded(std::string_view path) const
{
    return test(path, m_userMeshes, builtInMeshes(), "NIF", 1);
}

ExclusionRules& ProgramExclusions()
{
    // The trace is set inside the initializer, so no caller gets the rules without it.
    static ExclusionRules& rules = *[] {
        auto* made = new ExclusionRules; // never destroyed: workers may still test at exit
        made->setTrace([](std::string_view line) { traceLine(line); });
        return made;
    }();
    return rules;
}

bool IsTextureExcluded(std::string_view path)
{
    return ProgramExclusions().isTextureExcluded(path);
}

bool IsMeshExcluded(std::string_view path)
{
    return ProgramExclusions().isMeshExcluded(path);
}

} // namespace qrvl

namespace qrvl {

bool UserListFile::load(std::string* error)
{
    ListFileText text;
    const bool ok = ReadListFile(m_file, text, error);
    m_encoding = text.encoding;
    // Done whether or not the read succeeded, so lines from an earlier load do not remain in
    // effect.
    m_list.replace(std::move(text.lines));
    return ok;
}

bool UserListFile::save(std::string* error)
{
    // Uses the encoding from the last load, so loading first is what preserves the file's own.
    return WriteListFile(m_file, ListFileText {m_list.lines(), m_encoding}, error);
}

} // namespace qrvl
