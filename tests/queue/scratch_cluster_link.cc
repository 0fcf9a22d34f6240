// The throwaway database cluster of the database backend's tests, built
// into this binary as well, for the conformance suite's database backend.
#include "postgres/scratch_cluster.cc"

namespace vorn::queue {


}  // namespace vorn::queue
