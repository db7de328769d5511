// ScriptedMethod through a real gRPC client on loopback: scripts, defaults and
// responders, delays on a fake clock, every kind of stream, cancellation and stop.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "devplatform/fake_server.h"
#include "scripted_fake.h"

namespace ov::devplatform {
namespace {

using namespace std::chrono_literals;
using NoteReply = Reply<testpb::Note>;

// Runs FakeScripted on a FakeServer with a fake clock, so delayed answers wait on server_.timer()
// until a test advances it.
class ScriptedMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Add(fake_);
    ASSERT_TRUE(server_.Start());
    stub_ = testpb::Scripted::NewStub(server_.NewChannel());
  }

  // A unary call on another thread, for calls that the test answers by moving time.
  std::future<std::pair<grpc::Status, std::string>> UnaryAsync(std::string text) {
    // text is captured by value because the thread may outlive the caller's argument. The result
    // pairs the status with the reply text, which stays empty on failure.
    return std::async(std::launch::async, [this, text] {
      grpc::ClientContext context;
      testpb::Note response;
      grpc::Status status = stub_->Unary(&context, Note(text), &response);
      return std::make_pair(status, response.text());
    });
  }

  // Checks readiness without waiting, to show that an answer has not come yet.
  static bool Ready(const std::future<std::pair<grpc::Status, std::string>>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  // Members are destroyed in reverse order: the stub, then the server, then the fake and the clock
  // the server uses.
  FakeClock clock_;
  FakeScripted fake_;
  FakeServer server_{{.clock = &clock_}};
  std::unique_ptr<testpb::Scripted::Stub> stub_;
};

// The script is taken first in, first out. The default is used for every call once the script is
// empty and is not consumed.
TEST_F(ScriptedMethodTest, UnaryTakesTheScriptInOrderThenTheDefault) {
  fake_.unary.SetDefault(NoteReply::Ok(Note("default")));
  fake_.unary.Push(NoteReply::Fail(grpc::StatusCode::UNAVAILABLE, "down"));
  fake_.unary.Push(NoteReply::Ok(Note("first")));
  struct Want {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  // A failed call leaves the response text empty.
  const std::vector<Want> wants = {{grpc::StatusCode::UNAVAILABLE, "down", ""},
                                   {grpc::StatusCode::OK, "", "first"},
                                   {grpc::StatusCode::OK, "", "default"},
                                   {grpc::StatusCode::OK, "", "default"}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer token-" + std::to_string(i));
    context.AddMetadata("x-orvex-tenant-id", "tenant-a");
    testpb::Note response;
    grpc::Status status = stub_->Unary(&context, Note("q" + std::to_string(i)), &response);
    EXPECT_EQ(status.error_code(), wants[i].code) << i;
    EXPECT_EQ(status.error_message(), wants[i].message) << i;
    EXPECT_EQ(response.text(), wants[i].text) << i;
  }

  auto calls = fake_.unary.Calls();
  ASSERT_EQ(calls.size(), wants.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call ids start at 1 and count the calls in order.
    EXPECT_EQ(calls[i].id, i + 1);
    EXPECT_EQ(calls[i].method, "/ovtest.devplatform.Scripted/Unary");
    ASSERT_EQ(calls[i].requests.size(), 1u);
    EXPECT_EQ(calls[i].requests[0].text(), "q" + std::to_string(i));
    // Header lookup ignores case, and a header that was never sent gives nullopt.
    EXPECT_EQ(calls[i].Header("Authorization"), "Bearer token-" + std::to_string(i));
    EXPECT_EQ(calls[i].Header("x-orvex-tenant-id"), "tenant-a");
    EXPECT_EQ(calls[i].Header("x-missing"), std::nullopt);
    EXPECT_TRUE(calls[i].client_done);
    EXPECT_TRUE(calls[i].finished);
    EXPECT_EQ(calls[i].code, wants[i].code);
    EXPECT_EQ(calls[i].message, wants[i].message);
  }
}

// A scripted reply is taken before the responder. The second call therefore gets "hi" + "@" + "t2"
// = "hi@t2".
TEST_F(ScriptedMethodTest, ResponderAnswersFromTheCallWhenTheScriptIsEmpty) {
  fake_.unary.Push(NoteReply::Ok(Note("scripted")));
  fake_.unary.SetResponder([](const Call<testpb::Note>& call) {
    return NoteReply::Ok(
        Note(call.requests[0].text() + "@" + call.Header("x-orvex-tenant-id").value_or("-")));
  });
  std::vector<std::string> got;
  for (const char* tenant : {"t1", "t2"}) {
    grpc::ClientContext context;
    context.AddMetadata("x-orvex-tenant-id", tenant);
    testpb::Note response;
    ASSERT_TRUE(stub_->Unary(&context, Note("hi"), &response).ok());
    got.push_back(response.text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"scripted", "hi@t2"}));
}

TEST_F(ScriptedMethodTest, DelayedAnswerComesWhenTheClockReachesIt) {
  fake_.unary.Push(NoteReply::Ok(Note("late")).Delayed(3s));
  auto call = UnaryAsync("q");
  // Advancing before the delay is armed would pass time the delay never saw.
  ASSERT_TRUE(server_.timer().WaitForPending(1, kDefaultWait));

  // 2999 ms is 1 ms short of the 3 s delay, so the call has neither finished nor answered. The
  // next 1 ms releases it.
  server_.timer().Advance(2999ms);
  EXPECT_FALSE(fake_.unary.CallAt(0)->finished);
  EXPECT_FALSE(Ready(call));

  server_.timer().Advance(1ms);
  auto [status, text] = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(text, "late");
}

TEST_F(ScriptedMethodTest, ClientStreamRecordsEveryMessageAndAnswersAtItsEnd) {
  fake_.client_stream.SetDefault(NoteReply::Ok(Note("got them")));
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer hb");
  testpb::Note response;
  auto writer = stub_->ClientStream(&context, &response);
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(writer->Write(Note(text)));
  // Waiting until the fake has recorded all three messages keeps the finished check from racing
  // their arrival.
  ASSERT_TRUE(fake_.client_stream.WaitForRequests(3));
  EXPECT_FALSE(fake_.client_stream.CallAt(0)->finished);  // no answer before the end

  ASSERT_TRUE(writer->WritesDone());
  grpc::Status status = writer->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.text(), "got them");

  auto call = fake_.client_stream.CallAt(0);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->client_done);
  EXPECT_EQ(call->Header("authorization"), "Bearer hb");
  std::vector<std::string> texts;
  for (const auto& note : call->requests) texts.push_back(note.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ScriptedMethodTest, ClientStreamCanFailBeforeTheClientEnds) {
  // AfterMessages(2) makes the fake fail after the second message, without waiting for the client
  // to end its stream.
  fake_.client_stream.Push(
      NoteReply::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "enough").AfterMessages(2));
  grpc::ClientContext context;
  testpb::Note response;
  auto writer = stub_->ClientStream(&context, &response);
  writer->Write(Note("1"));
  writer->Write(Note("2"));
  // The fake has finished before the client ends its stream, so client_done stays false and only
  // two requests are recorded.
  ASSERT_TRUE(fake_.client_stream.WaitForFinishedCalls(1));
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "enough");
  auto call = fake_.client_stream.CallAt(0);
  EXPECT_EQ(call->requests.size(), 2u);
  EXPECT_FALSE(call->client_done);
}

TEST_F(ScriptedMethodTest, ClientThatGivesUpOnADelayedAnswerIsRecordedCancelled) {
  fake_.client_stream.Push(NoteReply::Ok(Note("too late")).Delayed(5s));
  grpc::ClientContext context;
  testpb::Note response;
  auto writer = stub_->ClientStream(&context, &response);
  ASSERT_TRUE(writer->Write(Note("hb")));
  ASSERT_TRUE(writer->WritesDone());
  // The answer is armed only after WritesDone, and it waits 5 s on the fake clock.
  ASSERT_TRUE(server_.timer().WaitForPending(1, kDefaultWait));  // the answer is armed

  context.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(fake_.client_stream.WaitForFinishedCalls(1));
  auto call = fake_.client_stream.CallAt(0);
  EXPECT_TRUE(call->client_done);
  EXPECT_EQ(call->code, grpc::StatusCode::CANCELLED);
  // The cancel drops the armed timer. Advancing 5 s afterwards leaves the recorded code at
  // CANCELLED.
  EXPECT_EQ(server_.timer().Pending(), 0u);
  server_.timer().Advance(5s);  // a late timer would find the call ended
  EXPECT_EQ(fake_.client_stream.CallAt(0)->code, grpc::StatusCode::CANCELLED);
}

TEST_F(ScriptedMethodTest, ServerStreamSendsTheScriptedMessagesThenEnds) {
  // A stream reply with a failing status sends its messages first, then ends with that status.
  NoteReply failing = NoteReply::Stream({Note("x")});
  failing.code = grpc::StatusCode::ABORTED;
  failing.message = "stream broke";
  struct Case {
    NoteReply reply;
    std::vector<std::string> texts;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {NoteReply::Stream({Note("a"), Note("b"), Note("c")}), {"a", "b", "c"}, grpc::StatusCode::OK},
      {NoteReply::Stream({}), {}, grpc::StatusCode::OK},
      {failing, {"x"}, grpc::StatusCode::ABORTED},
  };
  // All three replies are pushed before any call, and each call takes the next in order.
  for (const Case& c : cases) fake_.server_stream.Push(c.reply);
  for (const Case& c : cases) {
    grpc::ClientContext context;
    auto reader = stub_->ServerStream(&context, Note("subscribe"));
    std::vector<std::string> texts;
    testpb::Note note;
    while (reader->Read(&note)) texts.push_back(note.text());
    grpc::Status status = reader->Finish();
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(status.error_code(), c.code);
  }
  EXPECT_EQ(fake_.server_stream.CallAt(2)->message, "stream broke");
}

TEST_F(ScriptedMethodTest, KeptOpenServerStreamTakesPublishedMessagesUntilEnded) {
  // keep_open leaves the stream open for Publish after its messages. Delayed(1s) opens it only
  // once the clock reaches 1 s.
  fake_.server_stream.Push(NoteReply::Stream({Note("first")}, /*keep_open=*/true).Delayed(1s));
  grpc::ClientContext context;
  auto reader = stub_->ServerStream(&context, Note("subscribe"));
  ASSERT_TRUE(server_.timer().WaitForPending(1, kDefaultWait));
  // Publish returns how many open streams it reached; before the delay there are none.
  EXPECT_EQ(fake_.server_stream.Publish(Note("too early")), 0u);  // not open before the delay
  server_.timer().Advance(1s);

  testpb::Note note;
  ASSERT_TRUE(reader->Read(&note));
  EXPECT_EQ(note.text(), "first");
  // Publish reaches only streams the fake counts as open, so the test waits for the count before
  // publishing.
  ASSERT_TRUE(fake_.server_stream.WaitForOpenStreams(1));
  EXPECT_EQ(fake_.server_stream.Publish(Note("second")), 1u);
  ASSERT_TRUE(reader->Read(&note));
  EXPECT_EQ(note.text(), "second");

  // Ends every open stream with this status, which the client then reads from Finish.
  fake_.server_stream.EndOpenStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"));
  EXPECT_FALSE(reader->Read(&note));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "bye");
  EXPECT_EQ(fake_.server_stream.OpenStreamCount(), 0u);
}

TEST_F(ScriptedMethodTest, BidiAnswersAndEndsOnceTheClientHasEnded) {
  fake_.bidi.SetDefault(NoteReply::Stream({Note("x"), Note("y")}));
  grpc::ClientContext context;
  auto stream = stub_->Bidi(&context);
  testpb::Note note;
  std::vector<std::string> texts;
  // The scripted messages go out at once; the call stays until the client ends.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream->Read(&note));
    texts.push_back(note.text());
  }
  ASSERT_TRUE(stream->Write(Note("m1")));
  ASSERT_TRUE(stream->Write(Note("m2")));
  ASSERT_TRUE(fake_.bidi.WaitForRequests(2));
  EXPECT_FALSE(fake_.bidi.CallAt(0)->finished);
  ASSERT_TRUE(stream->WritesDone());
  // Once the client ends its side, the server ends the call after the scripted messages, so Read
  // reports the end.
  EXPECT_FALSE(stream->Read(&note));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "y"}));
  auto call = fake_.bidi.CallAt(0);
  EXPECT_EQ(call->requests.size(), 2u);
  EXPECT_TRUE(call->client_done);
}

TEST_F(ScriptedMethodTest, KeptOpenBidiAnswersAfterTheFirstMessage) {
  // With AfterMessages(1), "welcome" is sent only after the first client message arrives.
  fake_.bidi.Push(NoteReply::Stream({Note("welcome")}, /*keep_open=*/true).AfterMessages(1));
  grpc::ClientContext context;
  auto stream = stub_->Bidi(&context);
  ASSERT_TRUE(stream->Write(Note("hello")));
  testpb::Note note;
  ASSERT_TRUE(stream->Read(&note));
  EXPECT_EQ(note.text(), "welcome");
  ASSERT_TRUE(fake_.bidi.WaitForOpenStreams(1));
  fake_.bidi.Publish(Note("event"));
  ASSERT_TRUE(stream->Read(&note));
  EXPECT_EQ(note.text(), "event");
  // Without an argument the stream ends with OK, as the Finish check shows.
  fake_.bidi.EndOpenStreams();  // ends it although the client still sends
  EXPECT_FALSE(stream->Read(&note));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_FALSE(fake_.bidi.CallAt(0)->client_done);
}

TEST_F(ScriptedMethodTest, StopCancelsCallsInFlight) {
  // The 1 h delay and the kept-open stream keep both calls in flight until Stop.
  fake_.unary.Push(NoteReply::Ok().Delayed(1h));
  fake_.server_stream.Push(NoteReply::Stream({}, /*keep_open=*/true));
  auto unary = UnaryAsync("waits");
  auto stream = std::async(std::launch::async, [this] {
    grpc::ClientContext context;
    auto reader = stub_->ServerStream(&context, Note("subscribe"));
    testpb::Note note;
    while (reader->Read(&note)) {
    }
    return reader->Finish();
  });
  // Both calls must be in flight before Stop, or there would be nothing to cancel.
  ASSERT_TRUE(fake_.unary.WaitForCalls(1));
  ASSERT_TRUE(fake_.server_stream.WaitForOpenStreams(1));

  server_.Stop();

  EXPECT_FALSE(unary.get().first.ok());
  EXPECT_FALSE(stream.get().ok());
  EXPECT_EQ(fake_.unary.CallAt(0)->code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(fake_.server_stream.CallAt(0)->code, grpc::StatusCode::CANCELLED);
  // Stop also drops the 1 h timer of the unary answer.
  EXPECT_EQ(server_.timer().Pending(), 0u);
}

// Uses its own server on real time. The mutex guards seen because the observer runs on server
// threads.
TEST(FakeServerTest, ObserverSeesEveryMomentOfACall) {
  std::mutex mu;
  std::vector<std::string> seen;
  FakeScripted fake;
  FakeServer server;
  server.Add(fake);
  server.SetCallObserver([&](const CallEvent& event) {
    std::lock_guard lock(mu);
    switch (event.kind) {
      case CallEvent::Kind::kStarted:
        seen.push_back(std::to_string(event.call_id) + " start " + std::string(event.method) +
                       " " + MetadataValue(*event.metadata, "x-orvex-tenant-id").value_or("-"));
        break;
      case CallEvent::Kind::kReceived:
        // The received message appears as protobuf text format, as the expected lines show.
        seen.push_back(std::to_string(event.call_id) + " recv " + event.text);
        break;
      // The code is numeric; NOT_FOUND is 5 in gRPC.
      case CallEvent::Kind::kFinished:
        seen.push_back(std::to_string(event.call_id) + " end " + std::to_string(event.code) +
                       " " + std::string(event.status_message));
        break;
    }
  });
  fake.client_stream.SetDefault(NoteReply::Fail(grpc::StatusCode::NOT_FOUND, "no such thing"));
  ASSERT_TRUE(server.Start());
  auto stub = testpb::Scripted::NewStub(server.NewChannel());
  grpc::ClientContext context;
  context.AddMetadata("x-orvex-tenant-id", "t9");
  testpb::Note response;
  auto writer = stub->ClientStream(&context, &response);
  writer->Write(Note("a"));
  writer->Write(Note("b"));
  writer->WritesDone();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  server.Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1 start /ovtest.devplatform.Scripted/ClientStream t9",
                      "1 recv text: \"a\"",
                      "1 recv text: \"b\"",
                      "1 end 5 no such thing",
                  }));
}

TEST(FakeServerTest, StartFailsOnATakenPort) {
  FakeScripted first_fake, second_fake;
  FakeServer first;
  first.Add(first_fake);
  ASSERT_TRUE(first.Start());
  // With no port given, a free one is chosen at Start and reported by port() afterwards.
  ASSERT_GT(first.port(), 0);
  EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(first.port()));
  // A server starts only once; a second Start fails.
  EXPECT_FALSE(first.Start());  // only once

  // The second server asks for the port the first already holds, so Start returns an error naming
  // the address.
  FakeServer second({.port = first.port()});
  second.Add(second_fake);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()));
}

}  // namespace
}  // namespace ov::devplatform
