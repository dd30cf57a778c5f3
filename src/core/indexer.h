#pragma once

#include "core/agent_api.h"
#include "core/json.h"
#include "core/runner.h"
#include "core/sandbox.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halcyra {

// The indexer's fixed limits; tests shorten the retry delay and shrink the batches.
struct IndexerSettings {
    // The most records, and separately the most completed folders, that one request carries.
    int batchSize = 1000;
    // The base of the back-off between attempts of a failed request (1, 2, 4, 8 times it).
    std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
    // A walk stops after this many records.
    std::int64_t maxEntries = 1'000'000;
};

// Walks files and folders and sends their metadata records to the server in batches, each walk
// under its own scan id. Holds no state between calls; a call keeps running on its own copies of
// the API client and the sandbox when the indexer is dropped meanwhile.
//
// The listing and the file details are read on Qt's thread pool, one piece at a time, while the
// event loop sends the previous batch: at most the batch in flight and one more are held.
class Indexer : public AbstractIndexer {
public:
    Indexer(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox,
            IndexerSettings settings = {});

    // Indexes a canonical path (and, recursively or one level deep, what lies below a folder);
    // gives the number of records made, 0 when the path does not exist. onProgress gets the number
    // of records sent so far after each request that carried records.
    QCoro::Task<std::int64_t> indexPath(
        QString path, bool recursive = true,
        std::function<void(std::int64_t)> onProgress = nullptr) override;

    // One index entry record. isDirectory is given only when the details could not be read; then
    // details is ignored and the record has no date.
    Json entryFor(const QString& path, const struct stat& details,
                  std::optional<bool> isDirectory = std::nullopt) const;

    const IndexerSettings& settings() const { return settings_; }

private:
    std::shared_ptr<AgentApi> api_;
    std::shared_ptr<const Sandbox> sandbox_;
    IndexerSettings settings_;
};

// Whether a listed entry stays out of the index (and, for a folder, everything below it): the
// agent's own files, system-volume folders, desktop clutter, trash folders, the operating system's
// folders at the top of "/", and the caches and app data in the home folder (HOME).
bool skipPath(const QString& path);

// A walk's scan id: microseconds since the epoch, 20 digits, "-", 8 random hexadecimal digits.
QString newScanId(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The MIME type of a file name's extension, or nothing for no extension or an unknown one.
std::optional<QString> mimeTypeForName(const QString& name);

// A modification time as ISO 8601 in UTC with milliseconds ("2024-05-01T09:30:00.250Z").
QString isoUtcMillis(std::int64_t secondsSinceEpoch, std::int64_t nanoseconds);

}  // namespace halcyra
