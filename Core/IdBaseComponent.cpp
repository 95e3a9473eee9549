#include "Core/IdBaseComponent.h"

namespace quill {

TIdInitializerComponent::TIdInitializerComponent() { Initialize(); }

TIdInitializerComponent::TIdInitializerComponent(TComponent* AOwner) : TComponent(AOwner) {
  Initialize();
}

bool TIdInitializerComponent::InDesignMode() const {
  // This platform has no form designer: components are only ever created by running code.
  return false;
}

}  // namespace quill
