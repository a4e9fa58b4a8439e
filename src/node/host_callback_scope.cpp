/*
 * Keeps a thread-local depth counter. Each live scope adds one, and Active tests whether the depth
 * is above zero.
 */
#include "node/host_callback_scope.h"

namespace {

thread_local int t_depth = 0;

}  // namespace

CHostCallbackScope::CHostCallbackScope() { ++t_depth; }
CHostCallbackScope::~CHostCallbackScope() { --t_depth; }
bool CHostCallbackScope::Active() { return t_depth > 0; }
