#include "hashes/Fingerprints.h"

#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"

namespace qrvl {

namespace {

// A change in the same clock tick as the one before the read would leave the change time
// as it is: only a file last changed before the read began is vouched for.
bool vouchesForTheRead(const ReadStamp& stamp)
{
    return stamp.before->changedNs < stamp.readStartNs;
}

} // namespace

bool UnchangedByFingerprint(const FingerprintStore* fingerprints, TThreadsafeInifile* hashStore,
    const std::string& key, const std::string& fileName)
{
    // A file never fingerprinted (every file of a first run) costs no status call.
    if (!fingerprints || !hashStore || !fingerprints->holds(key))
        return false;
    const auto now = fingerprintOf(fileName);
    if (!now)
        return false;
    const auto digest = fingerprints->digestFor(key, *now);
    return digest && hashStore->ReadString(kHashSection, key, kNoHash) == *digest;
}

void RecordFingerprint(FingerprintStore* fingerprints, const std::string& key, const ReadStamp& stamp,
    const std::string& digestRead, const std::string& digestRecorded)
{
    if (!fingerprints || !stamp.before || digestRead != digestRecorded)
        return;
    if (!vouchesForTheRead(stamp))
        return;
    fingerprints->record(key, *stamp.before, digestRecorded);
}

void RecordFingerprints(FingerprintStore* fingerprints, const std::vector<ReadRecord>& records)
{
    if (!fingerprints)
        return;
    std::vector<FingerprintStore::Record> vouched;
    for (const ReadRecord& r : records)
        if (r.stamp.before && vouchesForTheRead(r.stamp))
            vouched.push_back({ r.key, *r.stamp.before, r.digest });
    if (!vouched.empty())
        fingerprints->record(vouched);
}

} // namespace qrvl
