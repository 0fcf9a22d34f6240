// The backends the queue store's conformance suite (conformance_test.cc)
// runs every case against. A backend is a small class: it makes a fresh,
// empty store, gives the VORND_SPOOL value that selects it, and offers the
// few things a test cannot do through the seam.
//
// To add a backend, write one more class with SpoolBackend's members and
// put it in StoreBackends; every case then runs against it too.
#ifndef VORN_TESTS_QUEUE_STORE_BACKEND_H_
#define VORN_TESTS_QUEUE_STORE_BACKEND_H_

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace vorn::queue {

// Spool directories: the store is a scratch directory, removed at the end.
class SpoolBackend {
 public:
  static constexpr char kName[] = "Spool";

  // Why this store cannot be made here (the test is skipped then), or "".
  std::string unavailable() const { return ""; }

  // The VORND_SPOOL value that selects this store.
  std::string setting() const { return spool_.path().string(); }

  // Puts in queue number `queue`'s line, ahead of every posted request, an
  // element that cannot be read as a request; returns the id it is known by.
  std::string plant_bad_element(unsigned queue) const;

 private:
  ScratchDirectory spool_{"vorn-conformance"};
};

// A fresh database in the test process's throwaway cluster, its schema made
// as a first server makes it, so that posters can post before any server
// runs.
class PostgresBackend {
 public:
  static constexpr char kName[] = "Postgres";

  PostgresBackend();
  // Set when the PostgreSQL server programs are not installed.
  std::string unavailable() const { return unavailable_; }
  std::string setting() const { return uri_; }
  // A row of another size than an element's, first in line.
  std::string plant_bad_element(unsigned queue) const;

 private:
  std::string unavailable_;
  std::string database_;
  std::string uri_;
};

using StoreBackends = ::testing::Types<SpoolBackend, PostgresBackend>;

// Names each run of the suite after its backend: QueueStore/Spool.
struct StoreBackendName {
  template <typename Backend>
  static std::string GetName(int) {
    return Backend::kName;
  }
};

}  // namespace vorn::queue

#endif  // VORN_TESTS_QUEUE_STORE_BACKEND_H_
