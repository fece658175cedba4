#include "utility/sigslot.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

using Signal = sigslot::signal2<const char*, size_t>;

// Records "<listener>.<slot>:<data>/<length>" for every call it receives.
class Listener : public sigslot::has_slots<> {
 public:
  Listener(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}

  void OnA(const char* data, size_t length) { Record("A", data, length); }
  void OnB(const char* data, size_t length) { Record("B", data, length); }

  // Drops every connection of `signal` to this listener from inside Emit.
  void DisconnectSelf(const char* data, size_t length) {
    Record("D", data, length);
    signal_->DisconnectSlot(this);
  }
  // Drops another listener's connections from inside Emit.
  void DisconnectOther(const char* data, size_t length) {
    Record("O", data, length);
    signal_->DisconnectSlot(other_);
  }
  // Destroys this listener from inside Emit.
  void DestroySelf(const char* data, size_t length) {
    Record("X", data, length);
    owner_->reset();
  }

  Signal* signal_ = nullptr;
  Listener* other_ = nullptr;
  std::unique_ptr<Listener>* owner_ = nullptr;

 private:
  void Record(const char* slot, const char* data, size_t length) {
    calls_->push_back(name_ + "." + slot + ":" + std::string(data, length) + "/" + std::to_string(length));
  }

  std::string name_;
  std::vector<std::string>* calls_;
};

using Calls = std::vector<std::string>;

TEST(Sigslot, EmitCallsConnectionsInConnectionOrder) {
  Calls calls;
  Signal signal;
  signal.Emit("x", 1);  // nothing connected: nothing happens
  EXPECT_TRUE(calls.empty());

  Listener a("a", &calls);
  Listener b("b", &calls);
  signal.Connect(&b, &Listener::OnA);
  signal.Connect(&a, &Listener::OnB);
  signal.Connect(&b, &Listener::OnA);  // the same pair twice is called twice
  signal.Emit("hello", 5);
  EXPECT_EQ(calls, (Calls{"b.A:hello/5", "a.B:hello/5", "b.A:hello/5"}));
}

TEST(Sigslot, DisconnectSlotRemovesEveryConnectionOfThatTarget) {
  Calls calls;
  Signal signal;
  Listener a("a", &calls);
  Listener b("b", &calls);
  signal.Connect(&a, &Listener::OnA);
  signal.Connect(&b, &Listener::OnA);
  signal.Connect(&a, &Listener::OnB);
  signal.Connect(&b, &Listener::OnB);
  signal.DisconnectSlot(&a);
  signal.Emit("z", 1);
  EXPECT_EQ(calls, (Calls{"b.A:z/1", "b.B:z/1"}));
}

TEST(Sigslot, SlotDisconnectingItselfDuringEmitLetsTheFollowingOnesRun) {
  Calls calls;
  Signal signal;
  Listener a("a", &calls);
  Listener b("b", &calls);
  a.signal_ = &signal;
  // a's second connection is the one remembered as next while a's first runs.
  signal.Connect(&a, &Listener::DisconnectSelf);
  signal.Connect(&a, &Listener::OnA);
  signal.Connect(&b, &Listener::OnA);
  signal.Emit("1", 1);
  EXPECT_EQ(calls, (Calls{"a.D:1/1", "b.A:1/1"}));
  calls.clear();
  signal.Emit("2", 1);
  EXPECT_EQ(calls, (Calls{"b.A:2/1"}));
}

TEST(Sigslot, SlotDisconnectingTheNextTargetDuringEmit) {
  Calls calls;
  Signal signal;
  Listener a("a", &calls);
  Listener b("b", &calls);
  Listener c("c", &calls);
  a.signal_ = &signal;
  a.other_ = &b;
  signal.Connect(&a, &Listener::DisconnectOther);
  signal.Connect(&b, &Listener::OnA);
  signal.Connect(&c, &Listener::OnA);
  signal.Emit("q", 1);
  EXPECT_EQ(calls, (Calls{"a.O:q/1", "c.A:q/1"}));
}

TEST(Sigslot, ListenerDestroyedInsideItsOwnSlot) {
  Calls calls;
  Signal signal;
  auto a = std::make_unique<Listener>("a", &calls);
  Listener b("b", &calls);
  a->owner_ = &a;
  signal.Connect(a.get(), &Listener::DestroySelf);
  signal.Connect(a.get(), &Listener::OnA);
  signal.Connect(&b, &Listener::OnA);
  signal.Emit("k", 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(calls, (Calls{"a.X:k/1", "b.A:k/1"}));
}

TEST(Sigslot, ListenerDestroyedFirst) {
  Calls calls;
  Signal signal;
  Listener b("b", &calls);
  {
    Listener a("a", &calls);
    signal.Connect(&a, &Listener::OnA);
    signal.Connect(&b, &Listener::OnA);
    signal.Connect(&a, &Listener::OnB);
  }
  signal.Emit("m", 1);  // no call into the destroyed listener
  EXPECT_EQ(calls, (Calls{"b.A:m/1"}));
}

TEST(Sigslot, SignalDestroyedFirst) {
  Calls calls;
  Listener a("a", &calls);
  Signal survivor;
  survivor.Connect(&a, &Listener::OnA);
  {
    Signal signal;
    signal.Connect(&a, &Listener::OnB);
    signal.Connect(&a, &Listener::OnB);
  }
  // The listener still works with its other signal, and its destructor does
  // not reach the destroyed one.
  survivor.Emit("s", 1);
  EXPECT_EQ(calls, (Calls{"a.A:s/1"}));
}

// After a DisconnectSlot the listener must no longer name the signal: if it
// did, destroying the signal and then the listener would reach freed memory.
TEST(Sigslot, DisconnectSlotThenSignalThenListenerDestroyed) {
  Calls calls;
  auto a = std::make_unique<Listener>("a", &calls);
  auto signal = std::make_unique<Signal>();
  signal->Connect(a.get(), &Listener::OnA);
  signal->DisconnectSlot(a.get());
  signal->Emit("p", 1);
  EXPECT_TRUE(calls.empty());
  signal.reset();
  a.reset();  // would call into the freed signal (caught by the address sanitizer)
}

TEST(Sigslot, SignalDisconnectAllThenBothDestroyed) {
  Calls calls;
  auto a = std::make_unique<Listener>("a", &calls);
  auto signal = std::make_unique<Signal>();
  signal->Connect(a.get(), &Listener::OnA);
  signal->DisconnectAll();
  signal->Emit("n", 1);
  EXPECT_TRUE(calls.empty());
  signal.reset();
  a.reset();
}

TEST(Sigslot, DuplicateSlotOntoItselfEndsAndOntoAnotherTracksIt) {
  Calls calls;
  Signal signal;
  Listener a("a", &calls);
  signal.Connect(&a, &Listener::OnA);
  signal.DuplicateSlot(&a, &a);
  signal.Emit("d", 1);
  EXPECT_EQ(calls, (Calls{"a.A:d/1", "a.A:d/1"}));
  calls.clear();
  {
    Listener b("b", &calls);
    signal.DuplicateSlot(&a, &b);
    signal.Emit("e", 1);
    EXPECT_EQ(calls, (Calls{"a.A:e/1", "a.A:e/1", "b.A:e/1", "b.A:e/1"}));
  }
  calls.clear();
  signal.Emit("f", 1);  // b's duplicated connections left with b
  EXPECT_EQ(calls, (Calls{"a.A:f/1", "a.A:f/1"}));
}

}  // namespace
