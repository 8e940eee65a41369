/*
 * Matches file paths against user, built-in and downloaded masks to decide which textures and
 * meshes are left alone. Editing and testing meet in shared pointers: a writer prepares a new
 * object and swaps it in under a mutex, and a test copies the pointer and works on without the
 * lock. Built-in masks are compiled once, user masks on each edit, and base-list masks anew in
 * each test that reads them. UserListFile ties a user list to its file on disk.
 */
#include "exclusions/Exclusions.h"

#include "app/DebugTrace.h"
#include "app/ThreadsafeInifile.h"

namespace qrvl {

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
    // Compiled on the first call; when several threads arrive together, one initialises the static
    // and the others wait.
    static const std::vector<FileMask> masks = compileAll(kBuiltInTextureMasks);
    return masks;
}

const std::vector<FileMask>& builtInMeshes()
{
    static const std::vector<FileMask> masks = compileAll(kBuiltInMeshMasks);
    return masks;
}

} // namespace

UserMaskList::UserMaskList()
    : m_current(std::make_shared<const Snapshot>())
{
}

void UserMaskList::replace(std::vector<std::string> lines)
{
    // Compiled here, on the editor's thread, so the workers only match.
    auto next = std::make_shared<Snapshot>();
    // masks and errors grow in step, so one index serves both, but it is no index into lines: the
    // lines a, empty, b give masks 0 and 1.
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        try {
            next->masks.push_back(std::make_shared<const FileMask>(line));
            next->errors.emplace_back();
        } catch (const MaskError& e) {
            next->masks.push_back(nullptr);
            next->errors.emplace_back(e.what());
        }
    }
    next->lines = std::move(lines);
    std::shared_ptr<const Snapshot> published = std::move(next);
    // After the swap, published holds the old snapshot. It is declared before the guard and so
    // destroyed after it, which keeps the freeing of a long list outside the lock.
    std::lock_guard guard(m_lock);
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
            return MaskProblem{static_cast<int>(i + 1), lines[i], e.what()};
        }
    }
    return std::nullopt;
}

std::shared_ptr<const UserMaskList::Snapshot> UserMaskList::snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_current;
}

void ExclusionRules::setBaseList(BaseListReader reader)
{
    auto next = reader ? std::make_shared<const BaseListReader>(std::move(reader)) : nullptr;
    std::lock_guard guard(m_lock);
    // The replaced reader ends up in next and is released after the guard, so if it was the last
    // owner of a store, that store is not destroyed under m_lock.
    m_baseList.swap(next);
}

void ExclusionRules::useBaseListStore(std::shared_ptr<TThreadsafeInifile> store)
{
    if (!store) {
        setBaseList({});
        return;
    }
    setBaseList([store = std::move(store)](std::string_view section, std::string_view key, std::string_view def) {
        return store->ReadString(section, key, def);
    });
}

void ExclusionRules::setTrace(ExclusionTrace trace)
{
    auto next = trace ? std::make_shared<const ExclusionTrace>(std::move(trace)) : nullptr;
    std::lock_guard guard(m_lock);
    m_trace.swap(next);
}

bool ExclusionRules::test(std::string_view path, const UserMaskList& user,
    const std::vector<FileMask>& builtIn, std::string_view section) const
{
    bool excluded = false;

    const auto list = user.snapshot();
    // No break on a match: a malformed line further down must still throw, whatever matched before
    // it.
    for (std::size_t k = 0; k < list->masks.size(); ++k) {
        if (!list->masks[k])
            throw MaskError(list->errors[k]);
        if (list->masks[k]->matches(path))
            excluded = true;
    }

    bool builtInMatched = false;
    for (const FileMask& mask : builtIn) {
        if (mask.matches(path)) {
            builtInMatched = excluded = true;
            break;
        }
    }

    // These copies keep both callables alive once the lock is released, so a setter can swap them
    // during a test and a slow read does not hold m_lock.
    std::shared_ptr<const BaseListReader> baseList;
    std::shared_ptr<const ExclusionTrace> trace;
    {
        std::lock_guard guard(m_lock);
        baseList = m_baseList;
        trace = m_trace;
    }

    if (!builtInMatched && baseList) {
        // Keys must be numbered without gaps: with exclude1 and exclude3 present and exclude2
        // missing, the default NULL ends the loop at 2 and exclude3 is never read.
        for (unsigned n = 1;; ++n) {
            const std::string value = (*baseList)(section, "exclude" + std::to_string(n), "NULL");
            if (value == "NULL")
                break;
            if (FileMask(value).matches(path)) {
                excluded = true;
                break;
            }
        }
    }

    if (excluded && trace)
        (*trace)("File is excluded");
    return excluded;
}

bool ExclusionRules::isTextureExcluded(std::string_view path) const
{
    return test(path, m_userTextures, builtInTextures(), "DDS");
}

bool ExclusionRules::isMeshExcluded(std::string_view path) const
{
    return test(path, m_userMeshes, builtInMeshes(), "NIF");
}

ExclusionRules& ProgramExclusions()
{
    // The trace is set before the static is initialised, so no caller gets the rules without it.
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
    // Runs whether or not the read succeeded, so the list from before does not stay in effect.
    m_list.replace(std::move(text.lines));
    return ok;
}

bool UserListFile::save(std::string* error)
{
    // Saves the published lines, blank and malformed ones included, since replace keeps the text
    // as given.
    return WriteListFile(m_file, ListFileText {m_list.lines(), m_encoding}, error);
}

} // namespace qrvl
