#pragma once

// The fingerprints' part in the check-and-record protocol of the hash store (the store
// itself: app/FingerprintStore.h).

#include "app/FingerprintStore.h"

#include <string>
#include <vector>

namespace qrvl {

class TThreadsafeInifile;

// The fingerprint check in front of the hash protocol: true when the file at fileName is,
// by its fingerprint, the content whose digest the hash store holds under key, so that
// it is skipped unread. False without either store.
bool UnchangedByFingerprint(const FingerprintStore* fingerprints, TThreadsafeInifile* hashStore,
    const std::string& key, const std::string& fileName);

// After a digest was recorded under key: fingerprints the file as the stamp saw it when
// the recorded digest is that of the content read under the stamp, and the stamp is safe
// to vouch for it (the file had not changed since the read began). Otherwise nothing.
void RecordFingerprint(FingerprintStore* fingerprints, const std::string& key, const ReadStamp& stamp,
    const std::string& digestRead, const std::string& digestRecorded);

// RecordFingerprint of several files whose recorded digests are the ones read, in one write.
struct ReadRecord {
    std::string key;
    ReadStamp stamp;
    std::string digest;
};
void RecordFingerprints(FingerprintStore* fingerprints, const std::vector<ReadRecord>& records);

} // namespace qrvl
