/*
 * Turns curl's callbacks into updates of a Transfer. Header lines are parsed into `head` and
 * published under `mu` once the final block ends. Body bytes go either to `body` or to the shared
 * `down_buf`, and upload bytes come from `fixed_body` or from an `up_buf` that the caller refills.
 * Pauses are recorded in `recv_paused` and `send_paused` so the worker can lift them later, and
 * timestamps such as `prereq_at` and `upload_done_at` feed the worker's phase time-outs.
 * InstallCallbacks must run on the prepared easy handle before submission, since every callback
 * finds its Transfer through the userdata pointer it registers.
 */
#include "commons/pkg/httpclient/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "commons/pkg/httpclient/text.h"

namespace ov::httpclient::internal {
namespace {

// Strips spaces and tabs at the front, and also CR and LF at the back, so a raw header value such
// as " gzip\r\n" becomes "gzip".
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200".
void ParseStatusLine(std::string_view line, Response& head) {
  // With no space, sp is npos: substr keeps the whole line as the protocol, rest stays empty and
  // the status code ends up 0.
  std::size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  // HTTP/2 and HTTP/3 status lines carry no minor version, so they are normalised to "HTTP/2.0"
  // and "HTTP/3.0"; HTTP/1.x is kept as sent.
  head.proto = proto == "HTTP/2" ? "HTTP/2.0" : proto == "HTTP/3" ? "HTTP/3.0" : std::string(proto);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(sp + 1));
  std::string_view code_text = rest.substr(0, rest.find(' '));
  int code = 0;
  // A missing or non-numeric code makes from_chars fail and leaves code at 0.
  std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  head.status_code = code;
  // Everything after the code is the reason. For "HTTP/2 200" nothing follows, so StatusText(200)
  // supplies it, and the status becomes "200" followed by that text when it is not empty.
  std::string_view reason =
      code_text.size() < rest.size() ? TrimSpace(rest.substr(code_text.size())) : std::string_view();
  if (reason.empty()) reason = StatusText(code);
  head.status = std::string(code_text);
  if (!reason.empty()) head.status.append(" ").append(reason);
}

// The end of the final response's header block: derived fields, then publish.
void FinishHead(Transfer* t) {
  Response& head = t->head;
  // Only a value that parses fully counts: "12abc" or an out-of-range number gives -1 rather than
  // a partial value.
  std::string length = head.header.Get("Content-Length");
  if (!length.empty()) {
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    head.content_length = (ec == std::errc() && p == length.data() + length.size()) ? n : -1;
  }
  if (t->auto_gzip && EqualFold(TrimSpace(head.header.Get("Content-Encoding")), "gzip")) {
    // curl decodes the body, so the encoding and the length no longer describe it.
    head.header.Del("Content-Encoding");
    head.header.Del("Content-Length");
    head.content_length = -1;
    head.uncompressed = true;
  }
  // head_done is set outside the lock because only the worker thread reads it; head_ready is the
  // flag the waiting caller checks under mu.
  t->head_done = true;
  std::lock_guard lock(t->mu);
  t->head_ready = true;
  t->cv.notify_all();
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // Each status line resets the whole head, so the headers of a 100 Continue never leak into the
  // final response.
  if (line.starts_with("HTTP/")) {
    // A new header block: 1xx responses come before the final one.
    t->head = Response();
    t->last_header.clear();
    ParseStatusLine(line, t->head);
  } else if (line.empty()) {
    // An empty line ends a block; a block with a status below 200 is dropped, and parsing waits
    // for the next status line.
    if (t->head.status_code >= 200) FinishHead(t);
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous header line.
    if (!t->last_header.empty()) {
      // Only the header's last value gets the continuation, so "X: a" followed by " b" yields "a
      // b". The values are copied before Del so the list can be rebuilt in its original order.
      const auto& values = t->head.header.Values(t->last_header);
      if (!values.empty()) {
        std::string joined = values.back() + " " + std::string(TrimSpace(line));
        std::vector<std::string> copy = values;
        copy.back() = std::move(joined);
        t->head.header.Del(t->last_header);
        for (const auto& v : copy) t->head.header.Add(t->last_header, v);
      }
    }
  } else {
    std::size_t colon = line.find(':');
    // Lines without a colon, or with an empty name, are ignored. Names are canonicalised so that
    // later lookups and folded lines use one key.
    if (colon != std::string_view::npos && colon > 0) {
      std::string_view name = line.substr(0, colon);
      t->last_header = CanonicalHeaderKey(name);
      t->head.header.Add(t->last_header, TrimSpace(line.substr(colon + 1)));
    }
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  // Whole-body mode takes no lock, because only the worker touches body until done is published.
  if (!t->streaming) {
    t->body.append(data, len);
    return len;
  }
  std::lock_guard lock(t->mu);
  if (t->down_buf.size() >= Transfer::kDownloadLimit) {
    // The caller is behind: curl keeps this piece and hands it over again on resume.
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  bool was_empty = t->down_buf.empty();
  t->down_buf.append(data, len);
  // Only the step from empty to non-empty wakes the caller; appends while data is already waiting
  // send no notify.
  if (was_empty) t->cv.notify_all();
  return len;
}

void MarkUploadDone(Transfer* t) {
  if (t->upload_done) return;
  t->upload_done = true;
  t->upload_done_at = std::chrono::steady_clock::now();
}

size_t ReadCallback(char* out, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t room = size * n;
  if (!t->has_reader) {
    const std::string& body = *t->fixed_body;
    // The fixed body takes no lock because fixed_off is worker-only; an empty body returns 0 at
    // once, which ends the upload.
    size_t k = std::min(room, body.size() - t->fixed_off);
    std::memcpy(out, body.data() + t->fixed_off, k);
    t->fixed_off += k;
    // With a known length curl does not ask again after the last byte.
    if (t->fixed_off == body.size()) MarkUploadDone(t);
    return k;
  }
  std::unique_lock lock(t->mu);
  size_t avail = t->up_buf.size() - t->up_off;
  if (avail > 0) {
    size_t k = std::min(room, avail);
    std::memcpy(out, t->up_buf.data() + t->up_off, k);
    t->up_off += k;
    // The caller is woken once fewer than kUploadLowWater bytes remain unread, so it can refill
    // early. For example, 70 KiB available with 16 KiB taken leaves 54 KiB, which is below 64 KiB.
    if (!t->up_eof && avail - k < Transfer::kUploadLowWater) t->cv.notify_all();
    if (t->up_eof && t->up_off == t->up_buf.size()) MarkUploadDone(t);
    return k;
  }
  if (t->up_eof) {
    MarkUploadDone(t);
    return 0;
  }
  // With nothing buffered and no EOF, sending stays paused until the worker's ResumeNow sees new
  // data or up_eof and clears send_paused.
  t->send_paused = true;
  t->cv.notify_all();
  return CURL_READFUNC_PAUSE;
}

int SeekCallback(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  // Only a fixed body can be sent again (curl retries a request whose reused
  // connection turned out dead).
  if (t->has_reader || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->fixed_body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // Rewinding clears upload_done, so the response-header limit waits again for the resent body.
  t->fixed_off = static_cast<size_t>(offset);
  t->upload_done = false;
  return CURL_SEEKFUNC_OK;
}

int PrereqCallback(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  // From here on, CheckPhases stops applying the connect and TLS limits and considers the
  // response-header limit instead.
  t->prereq_done = true;
  t->prereq_at = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OpenSocketCallback(void* userdata, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userdata);
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // The address is turned into text and a port, for connection_check and for refused_address.
  if (address->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
    port = ntohs(sin->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
    port = ntohs(sin6->sin6_port);
  }
  if (t->connection_check != nullptr && *t->connection_check) {
    Status ok = (*t->connection_check)(ip);
    if (!ok) {
      t->check_error = ok.error();
      std::string host = address->family == AF_INET6 ? "[" + std::string(ip) + "]" : ip;
      t->refused_address = host + ":" + std::to_string(port);
      // Returning CURL_SOCKET_BAD makes curl fail this connection attempt; check_error and
      // refused_address are left for the caller to read after done.
      return CURL_SOCKET_BAD;
    }
  }
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // Every opened socket is recorded so the worker's TcpConnected can query its peer. SOCK_CLOEXEC
  // keeps the descriptor from being inherited across exec.
  if (fd >= 0) t->sockets.push_back(fd);
  return fd;
}

}  // namespace

void InstallCallbacks(Transfer* t) {
  CURL* e = t->easy;
  // CURLOPT_PRIVATE lets the worker map a finished easy handle back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  // curl writes its error text into errbuf, which lives inside the Transfer and so lasts as long
  // as the handle's use.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  // The read and seek callbacks are installed only when there is something to upload.
  if (t->fixed_body != nullptr || t->has_reader) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadCallback);
    curl_easy_setopt(e, CURLOPT_READDATA, t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekCallback);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
  }
  // Nothing to send after the header: the request is written once it goes out.
  t->upload_done = (t->fixed_body == nullptr && !t->has_reader) ||
                   (t->fixed_body != nullptr && t->fixed_body->empty());
  // Also tells the worker which sockets to watch for the end of the TCP connect.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCallback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
}

}  // namespace ov::httpclient::internal
