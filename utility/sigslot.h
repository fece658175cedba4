// Signals and slots with automatic disconnection: destroying either side
// removes the connection from the other. Only the two-argument family is
// provided. With the `single_threaded` policy, Connect, the disconnects and
// Emit on one signal must never run concurrently; a policy whose lock() and
// unlock() are real makes every operation of an object mutually exclusive.
#pragma once

#include <list>
#include <mutex>
#include <set>

namespace sigslot {

class single_threaded {
 public:
  virtual ~single_threaded() = default;
  virtual void lock() {}
  virtual void unlock() {}
};

// A policy with a real (recursive, so a slot may disconnect during Emit) lock.
class multi_threaded_local {
 public:
  virtual ~multi_threaded_local() = default;
  virtual void lock() { mutex_.lock(); }
  virtual void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <class Policy>
class lock_block {
 public:
  explicit lock_block(Policy* policy) : policy_(policy) { policy_->lock(); }
  ~lock_block() { policy_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  Policy* policy_;
};

class has_slots_interface;

class _signal_base_interface {
 public:
  virtual ~_signal_base_interface() = default;
  virtual void DisconnectSlot(has_slots_interface* slot) = 0;
  virtual void DuplicateSlot(const has_slots_interface* old_slot, has_slots_interface* new_slot) = 0;
};

class has_slots_interface {
 public:
  virtual void AddSender(_signal_base_interface* sender) = 0;
  virtual void RemoveSender(_signal_base_interface* sender) = 0;
  virtual ~has_slots_interface() = default;
  virtual void DisconnectAll() = 0;
};

template <class Policy = single_threaded>
class has_slots : public has_slots_interface, public Policy {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() override { DisconnectAll(); }

  void AddSender(_signal_base_interface* sender) override {
    lock_block<Policy> lock(this);
    senders_.insert(sender);
  }

  void RemoveSender(_signal_base_interface* sender) override {
    lock_block<Policy> lock(this);
    senders_.erase(sender);
  }

  void DisconnectAll() override {
    std::set<_signal_base_interface*> senders;
    {
      lock_block<Policy> lock(this);
      senders.swap(senders_);
    }
    // Each sender drops its connections to us and calls RemoveSender back,
    // which finds the set already empty; walking the taken copy is safe.
    for (_signal_base_interface* sender : senders) sender->DisconnectSlot(this);
  }

 private:
  std::set<_signal_base_interface*> senders_;
};

template <class Policy = single_threaded>
class _signal_base : public _signal_base_interface, public Policy {};

template <class A1, class A2, class Policy>
class _connection_base2 {
 public:
  virtual ~_connection_base2() = default;
  virtual has_slots_interface* Target() const = 0;
  virtual void Emit(A1 a1, A2 a2) = 0;
  virtual _connection_base2* Clone() = 0;
  virtual _connection_base2* Duplicate(has_slots_interface* new_target) = 0;
};

template <class Dest, class A1, class A2, class Policy>
class _connection2 : public _connection_base2<A1, A2, Policy> {
 public:
  using MemFn = void (Dest::*)(A1, A2);

  _connection2(Dest* dest, MemFn pmf) : dest_(dest), pmf_(pmf) {}
  _connection2(const _connection2&) = default;

  has_slots_interface* Target() const override { return dest_; }
  void Emit(A1 a1, A2 a2) override { (dest_->*pmf_)(a1, a2); }
  _connection_base2<A1, A2, Policy>* Clone() override { return new _connection2(*this); }
  _connection_base2<A1, A2, Policy>* Duplicate(has_slots_interface* new_target) override {
    return new _connection2(static_cast<Dest*>(new_target), pmf_);
  }

 private:
  Dest* dest_;
  MemFn pmf_;
};

template <class A1, class A2, class Policy = single_threaded>
class _signal_base2 : public _signal_base<Policy> {
 public:
  using Connection = _connection_base2<A1, A2, Policy>;

  _signal_base2() = default;
  _signal_base2(const _signal_base2&) = delete;
  _signal_base2& operator=(const _signal_base2&) = delete;
  ~_signal_base2() override { DisconnectAll(); }

  // Drops every connection and tells each target to forget this signal.
  void DisconnectAll() {
    lock_block<Policy> lock(this);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (*it == nullptr) continue;
      (*it)->Target()->RemoveSender(this);
      Drop(it);
    }
    Compact();
  }

  // Drops every connection to `slot`, keeping the others in their order, and
  // tells `slot` to forget this signal. Without that last step a slot owner
  // disconnected here would keep a pointer to this signal and, if the signal
  // died first, call into freed memory from its own destructor.
  void DisconnectSlot(has_slots_interface* slot) override {
    lock_block<Policy> lock(this);
    bool found = false;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (*it == nullptr || (*it)->Target() != slot) continue;
      Drop(it);
      found = true;
    }
    Compact();
    if (found) slot->RemoveSender(this);
  }

  void DuplicateSlot(const has_slots_interface* old_slot, has_slots_interface* new_slot) override {
    lock_block<Policy> lock(this);
    // Only the connections present on entry are examined, so duplicating a
    // slot onto itself ends.
    bool found = false;
    auto it = connections_.begin();
    for (size_t n = connections_.size(); n > 0; --n, ++it) {
      if (*it == nullptr || (*it)->Target() != old_slot) continue;
      connections_.push_back((*it)->Duplicate(new_slot));
      found = true;
    }
    // As Connect does: the new target must know this signal, or its
    // destruction would leave the duplicated connections dangling.
    if (found) new_slot->AddSender(this);
  }

  bool IsEmpty() {
    lock_block<Policy> lock(this);
    for (Connection* c : connections_) {
      if (c != nullptr) return false;
    }
    return true;
  }

 protected:
  // Connections in connection order. While an Emit is under way a dropped
  // connection leaves a null entry (deleted when the outermost Emit ends), so
  // the walk of Emit never holds an iterator to an erased element, whichever
  // connections a slot drops.
  std::list<Connection*> connections_;
  int emitDepth_ = 0;
  std::list<Connection*> dropped_;

  void Drop(typename std::list<Connection*>::iterator it) {
    if (emitDepth_ > 0) {
      dropped_.push_back(*it);
    } else {
      delete *it;
    }
    *it = nullptr;
  }

  // Erases the null entries and deletes the dropped connections, unless an
  // Emit is still walking the list.
  void Compact() {
    if (emitDepth_ > 0) return;
    connections_.remove(nullptr);
    for (Connection* c : dropped_) delete c;
    dropped_.clear();
  }
};

template <class A1, class A2, class Policy = single_threaded>
class signal2 : public _signal_base2<A1, A2, Policy> {
 public:
  using Base = _signal_base2<A1, A2, Policy>;

  template <class Dest>
  void Connect(Dest* dest, void (Dest::*pmf)(A1, A2)) {
    lock_block<Policy> lock(this);
    this->connections_.push_back(new _connection2<Dest, A1, A2, Policy>(dest, pmf));
    dest->AddSender(this);
  }

  // Calls every connection in connection order, on the calling thread. A slot
  // may disconnect itself or any other target during the call: dropped
  // connections are skipped, and those after it are still called. A slot must
  // not destroy the signal itself.
  void Emit(A1 a1, A2 a2) {
    lock_block<Policy> lock(this);
    struct Walk {
      signal2* signal;
      explicit Walk(signal2* s) : signal(s) { ++signal->emitDepth_; }
      ~Walk() {
        --signal->emitDepth_;
        signal->Compact();
      }
    } walk(this);
    auto it = this->connections_.begin();
    while (it != this->connections_.end()) {
      auto next = std::next(it);
      if (*it != nullptr) (*it)->Emit(a1, a2);
      it = next;
    }
  }

  void operator()(A1 a1, A2 a2) { Emit(a1, a2); }
};

}  // namespace sigslot
