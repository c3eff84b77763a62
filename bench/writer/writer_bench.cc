// Writer ingest benchmark client. Two modes:
//
//   writer_bench prepare SRC OUT.gz OUT.idx [CHUNK]
//     compresses SRC chunk by chunk (one gzip member per chunk, in parallel)
//     into OUT.gz, with the members' offsets in OUT.idx;
//   writer_bench post --port P --certs DIR --dev NAME --token T --src SRC
//                     [--gz OUT.gz --idx OUT.idx] [--h2] [--chunk N]
//     posts every chunk of SRC (or every member of OUT.gz with
//     Content-Encoding gzip) at its offset over one connection, and prints
//     the elapsed seconds and the decoded bytes.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Repeats pread after short reads until len bytes are in. End of file or an error stops it, and
// the string is cut to what was read, so the last chunk comes back shorter. pread leaves the file
// position alone, which lets Prepare's threads share one descriptor.
std::string ReadAt(int fd, off_t off, size_t len) {
  std::string s(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, s.data() + got, len - got, off + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  s.resize(got);
  return s;
}

// Compresses at level 1, the fastest; 15 + 16 asks zlib for a 32 KiB window and a gzip wrapper.
// The input and the output bound must each fit in zlib's 32-bit counts.
std::string GzipMember(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case, so the single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Keeps all compressed members in memory until the threads are done, then writes them in order.
// chunk must not be zero. The count rounds up: 25 MiB in chunks of 10 MiB gives 3 members.
int Prepare(const char* src, const char* gz, const char* idx, size_t chunk) {
  int fd = open(src, O_RDONLY);
  if (fd < 0) return perror(src), 1;
  struct stat st;
  fstat(fd, &st);
  const size_t n = (static_cast<size_t>(st.st_size) + chunk - 1) / chunk;
  std::vector<std::string> members(n);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  // hardware_concurrency may return 0 when the number is unknown.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic counter gives each index to one thread. members already has its full size, so
      // the threads fill separate elements without a lock.
      for (size_t i; (i = next++) < n;) {
        members[i] = GzipMember(ReadAt(fd, static_cast<off_t>(i * chunk), chunk));
      }
    });
  }
  for (auto& t : pool) t.join();
  std::ofstream out(gz, std::ios::binary), ix(idx);
  uint64_t off = 0;
  for (const auto& m : members) {
    out.write(m.data(), static_cast<std::streamsize>(m.size()));
    // One line per member, offset then compressed length, as Post reads it back.
    ix << off << " " << m.size() << "\n";
    off += m.size();
  }
  close(fd);
  return 0;
}

size_t OnWrite(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Sends the chunks one after another on a single curl handle, so the connection can be reused. The
// time includes connecting and reading the source files.
int Post(int argc, char** argv) {
  std::string port, certs, dev, token, src, gz, idx;
  bool h2 = false;
  size_t chunk = 10485760;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--port")
      port = next();
    else if (a == "--certs")
      certs = next();
    else if (a == "--dev")
      dev = next();
    else if (a == "--token")
      token = next();
    else if (a == "--src")
      src = next();
    else if (a == "--gz")
      gz = next();
    else if (a == "--idx")
      idx = next();
    else if (a == "--chunk")
      chunk = std::stoull(next());
    else if (a == "--h2")
      h2 = true;
  }
  int sfd = open(src.c_str(), O_RDONLY);
  if (sfd < 0) return perror(src.c_str()), 1;
  struct stat st;
  fstat(sfd, &st);
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  std::vector<std::pair<uint64_t, uint64_t>> members;
  int gfd = -1;
  if (!gz.empty()) {
    gfd = open(gz.c_str(), O_RDONLY);
    std::ifstream in(idx);
    for (uint64_t o, l; in >> o >> l;) members.emplace_back(o, l);
  }
  CURL* c = curl_easy_init();
  const std::string url = "https://localhost:" + port + "/api/v1/dev/" + dev;
  // Pins the name to the loopback address, while the certificate is still checked against
  // localhost.
  const std::string resolve = "localhost:" + port + ":127.0.0.1";
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  const std::string ca = certs + "/ca-cert.pem", cc = certs + "/client-cert.pem",
                    ck = certs + "/client-key.pem";
  std::string body, reply;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t decoded = 0;
  const size_t count = gz.empty() ? (total + chunk - 1) / chunk : members.size();
  for (size_t i = 0; i < count; ++i) {
    if (gz.empty()) {
      body = ReadAt(sfd, static_cast<off_t>(i * chunk), chunk);
      decoded += body.size();
    } else {
      body = ReadAt(gfd, static_cast<off_t>(members[i].first), members[i].second);
      // Counts the size before compression, taken from SRC: with 25 MiB and chunks of 10 MiB,
      // member 2 adds 5 MiB. This holds only if --chunk and SRC are the ones given to prepare.
      decoded += std::min<uint64_t>(chunk, total - i * chunk);
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, res);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERT, cc.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, ck.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // libcurl does not copy the body, so it must stay unchanged until the transfer returns. The
    // size is set explicitly because the data may contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    reply.clear();
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_slist* h = nullptr;
    h = curl_slist_append(h, ("X-Client-Token: " + token).c_str());
    // The offset refers to the uncompressed data, for gzip members too.
    h = curl_slist_append(h, ("X-Write-Offset: " + std::to_string(i * chunk)).c_str());
    // An empty Expect removes the header libcurl may add to large HTTP/1.1 posts, and with it the
    // wait for a 100 answer.
    h = curl_slist_append(h, "Expect:");
    if (!gz.empty()) h = curl_slist_append(h, "Content-Encoding: gzip");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    // The first failure ends the run without printing a time.
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "chunk %zu: curl %d status %ld\n", i, static_cast<int>(rc), status);
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.3f bytes=%llu\n", secs, static_cast<unsigned long long>(decoded));
  curl_slist_free_all(res);
  curl_easy_cleanup(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "prepare") {
    return Prepare(argv[2], argv[3], argv[4], argc > 5 ? std::stoull(argv[5]) : 10485760);
  }
  if (argc >= 2 && std::string(argv[1]) == "post") return Post(argc, argv);
  std::fprintf(stderr, "usage: writer_bench prepare SRC OUT.gz OUT.idx [CHUNK] | post ...\n");
  return 2;
}
