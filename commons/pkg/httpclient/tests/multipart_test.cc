/*
 * Tests the multipart body builder: the exact wire bytes for plain fields, in-memory files and
 * files from disk, and the boundary rules. It also covers what happens when a file from disk
 * changes size between being added and being sent. Bodies are read back through the BodyReader
 * interface the client uses.
 */
#include "commons/pkg/httpclient/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace ov::httpclient {
namespace {

// Reads a body in small pieces, as the client does.
Result<std::string> ReadAll(BodyReader& r) {
  std::string out;
  // A 7-byte buffer makes reads split across part headers, boundaries and file contents, which
  // exercises the reader's piecewise state.
  char buf[7];
  for (;;) {
    OV_ASSIGN_OR_RETURN(std::size_t n, r.Read(std::span<char>(buf, sizeof(buf))));
    // A read of zero bytes marks the end of the body.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string WriteTemp(const std::string& content) {
  // mkstemp rewrites the XXXXXX in place, so the array holds the real path afterwards.
  char name[] = "/tmp/ov-multipart-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return name;
}

TEST(MultipartTest, WireForm) {
  const std::string path = WriteTemp("line 1\nline 2\n");
  MultipartBuilder b("XyZ");
  EXPECT_EQ(b.ContentType(), "multipart/form-data; boundary=XyZ");
  b.AddField("node", "node-1");
  b.AddFile("file", "a \"quoted\" name.log", "in memory");
  ASSERT_TRUE(b.AddFileFromPath("file", "service.log", path));
  auto reader = b.Build();
  // Quotes in a filename are escaped with a backslash. Each part's content ends with CR LF before
  // the next delimiter, and the closing delimiter carries a trailing "--".
  const std::string want =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"node\"\r\n\r\n"
      "node-1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"quoted\\\" name.log\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "in memory\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"service.log\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line 1\nline 2\n\r\n"
      "--XyZ--\r\n";
  // Size is known before any byte is read and must equal the full encoded length.
  ASSERT_EQ(reader->Size(), want.size());
  auto body = ReadAll(*reader);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, want);
  std::remove(path.c_str());

  // A builder with no parts yields only the closing delimiter.
  EXPECT_EQ(*ReadAll(*MultipartBuilder("b").Build()), "--b--\r\n");
  MultipartBuilder random;
  // The default constructor picks a random 60-character boundary, and two builders get different
  // ones.
  EXPECT_EQ(random.boundary().size(), 60u);
  EXPECT_NE(random.boundary(), MultipartBuilder().boundary());
}

TEST(MultipartTest, FileChangesAfterItWasAdded) {
  const std::string path = WriteTemp("0123456789");
  MultipartBuilder grows("b");
  ASSERT_TRUE(grows.AddFileFromPath("f", "x", path));
  MultipartBuilder shrinks("b");
  ASSERT_TRUE(shrinks.AddFileFromPath("f", "x", path));
  auto grown = grows.Build();
  auto shrunk = shrinks.Build();

  // The file grows after Build. The body still carries only the original 10 bytes, followed
  // directly by the closing delimiter.
  std::ofstream(path, std::ios::app) << "more";
  auto body = ReadAll(*grown);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("0123456789\r\n--b--"), std::string::npos);  // length as announced

  // Truncating the file to 2 bytes before reading makes the reader fail instead of sending a short
  // part.
  std::ofstream(path, std::ios::trunc) << "01";
  auto failed = ReadAll(*shrunk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "multipart: " + path + " shrank while it was being sent");
  std::remove(path.c_str());

  MultipartBuilder missing("b");
  // AddFileFromPath checks the file at once, so a missing path fails at add time with the
  // lower-cased errno text.
  auto status = missing.AddFileFromPath("f", "x", "/nonexistent/file.log");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "stat /nonexistent/file.log: no such file or directory");
}

}  // namespace
}  // namespace ov::httpclient
