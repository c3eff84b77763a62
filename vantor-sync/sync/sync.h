// The commands of vantor-sync: replicate (copy disks from a replicator to
// a writer, verified end to end), verify (compare the two sides' checksums
// without writing) and status (the source's disks).
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vantor-sync/client/client.h"
#include "vantor-sync/progress/progress.h"
#include "vantor-sync/sync/api.h"

namespace vsync::sync {

struct ReplicateOptions {
  std::string source_url;
  std::string dest_url;
  client::TlsFiles tls;
  std::vector<DiskSpec> disks;
  std::string token;
  // False when the token was made up for this run: a journal's token then
  // takes its place, so a run killed before it released its disks can be
  // resumed.
  bool token_given = true;
  int parallelism = 8;
  bool gzip = true;
  // With gzip: asks the source to compress only the chunks that shrink.
  bool adaptive = true;
  bool skip_zeros = false;
  std::string journal_path;  // empty: none
  std::string state_out;     // empty: none
  progress::Mode progress = progress::Mode::kPlain;
  int progress_fd = 2;
  double poll_seconds = 0.5;  // checksum status polling
  // Chunks to copy from the source's changes alone, without reading the
  // destination; by default the two sides' checksums are compared.
  bool trust_source_changes = false;
  // After a complete copy, the destination's checksums compared with the
  // source's once more.
  bool verify = false;
};

// What a run did, per disk and in all; also printed as the summary.
struct DiskSummary {
  std::string source, dest;
  int64_t chunks = 0, copied = 0, failed = 0;
  int64_t skipped_zero = 0, skipped_unchanged = 0, skipped_journaled = 0;
  int64_t skipped_identical = 0;
  int64_t differing = 0;  // chunks the plan chose to copy
  int64_t bytes_read = 0, wire_bytes = 0;
  int64_t Skipped() const {
    return skipped_zero + skipped_unchanged + skipped_journaled + skipped_identical;
  }
};

struct ReplicateResult {
  int exit_status = 1;
  bool compared = true;  // the destination's checksums were compared
  std::vector<DiskSummary> disks;
  double seconds = 0;       // the whole run
  double copy_seconds = 0;  // the copy itself, after the source's checksums were ready
};

// Runs a replication; signals counts SIGINT/SIGTERM received (set by the
// caller's handler), stop_signal the last one's number. Writes log lines to
// standard error and the summary to out.
ReplicateResult Replicate(const ReplicateOptions& options, const std::atomic<int>& signals,
                          const std::atomic<int>& stop_signal, std::ostream& out);

// The summary text of a run.
std::string SummaryText(const ReplicateResult& r);

struct VerifyOptions {
  std::string source_url;
  std::string dest_url;
  client::TlsFiles tls;
  std::vector<DiskSpec> disks;
  std::string token;
  bool token_given = true;
  bool json = false;
  double poll_seconds = 0.5;
};

// Compares the source's chunk checksums with the destination's, writing
// nothing (each destination disk is held under the token while it is
// read). Prints every differing chunk and a summary, or with json one
// object. Returns 0 when every disk is identical, 1 when one differs or
// cannot be compared.
int Verify(const VerifyOptions& options, const std::atomic<int>& signals, std::ostream& out);

// Prints the table of the source's disks; returns the exit status.
int Status(const std::string& source_url, const client::TlsFiles& tls, std::ostream& out);

// The atomic replacement of a file: a temporary file in the same directory,
// written and synced, renamed over path, the directory synced.
Error WriteFileAtomic(const std::string& path, const std::string& content);

// A token of 32 random hexadecimal digits.
std::string RandomToken();

}  // namespace vsync::sync
