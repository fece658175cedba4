// Private networks for tests. The library's UDP ports are fixed, so every test
// process moves into a network namespace of its own before it starts any
// thread (see test_main.cpp); tests that need more than loopback build extra
// namespaces joined by veth pairs.
#pragma once

#include <memory>
#include <string>

namespace kelvo_test {

// Called once from main() before any thread starts: a new network namespace
// with loopback up. Returns false when the process could not get one.
bool EnterPrivateNetwork();
// Whether EnterPrivateNetwork succeeded for this process.
bool HavePrivateNetwork();

// Runs a shell command (iproute2); true when it exits 0. Output goes to stderr.
bool RunCommand(const std::string& command);

// A further network namespace, alive as long as this object.
class NetNamespace {
 public:
  // A new namespace with loopback up, or null.
  static std::unique_ptr<NetNamespace> Create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // A path naming the namespace for iproute2 ("netns <path>") and setns.
  std::string Path() const;

  // Runs fn with the calling thread switched into this namespace, then
  // switches back. Sockets made inside keep this namespace afterwards.
  template <class F>
  auto Run(F&& fn) {
    Enter();
    struct Back {
      NetNamespace* ns;
      ~Back() { ns->Leave(); }
    } back{this};
    return fn();
  }

  // Runs a shell command inside this namespace.
  bool Command(const std::string& command);

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  void Enter();
  void Leave();

  int fd_ = -1;
  int saved_fd_ = -1;
};

// Creates a veth pair: `local_name` with `local_cidr` in the current namespace,
// `peer_name` with `peer_cidr` in `peer` (or the current namespace when null);
// both ends up. Addresses are the tests' own (10.77.0.0/16 by convention).
bool CreateVethPair(const std::string& local_name, const std::string& local_cidr, const std::string& peer_name,
                    const std::string& peer_cidr, NetNamespace* peer);

}  // namespace kelvo_test

// Skips the test when the process has no private network (the fixed ports
// could clash with another process).
#define KELVO_REQUIRE_PRIVATE_NETWORK()                                          \
  do {                                                                           \
    if (!::kelvo_test::HavePrivateNetwork()) GTEST_SKIP() << "no private network namespace"; \
  } while (0)
