/*
 * Constructs the handler with or without an owner, leaving its own fields at their defaults.
 */
#include "Core/IdSSLIOHandlerSocketBase.h"

namespace quill {

TIdSSLIOHandlerSocketBase::TIdSSLIOHandlerSocketBase() = default;

TIdSSLIOHandlerSocketBase::TIdSSLIOHandlerSocketBase(TComponent* AOwner)
    : TIdIOHandlerStack(AOwner) {}

}  // namespace quill
