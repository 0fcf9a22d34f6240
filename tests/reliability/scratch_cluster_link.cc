// The throwaway database cluster of the database backend's tests, built
// into this binary as well, for the loads and kills on that backend.
#include "postgres/scratch_cluster.cc"

namespace vorn {


}  // namespace vorn
