#pragma once

// The base chain of every networking component.
//
// TIdInitializerComponent gives every component one initialisation step per class: each class
// declares its own private `void Initialize();` holding its defaults, and each of its constructors
// calls it. C++ runs the base constructors first, so a class's step always runs after those of all
// its bases, and a component is fully set up once its constructor returns. A class never calls
// the Initialize of its base (that one has run already); the one declared here is private, so
// that a descendant which forgets to declare its own does not compile.
//
//   class TIdFoo : public TIdComponent {
//    public:
//     TIdFoo() { Initialize(); }
//     explicit TIdFoo(TComponent* AOwner) : TIdComponent(AOwner) { Initialize(); }
//    private:
//     void Initialize();  // the defaults of TIdFoo
//   };

#include <string>

#include "Core/Forward.h"
#include "System/IdClasses.h"
#include "System/IdExport.h"

namespace quill {

class QUILL_EXPORT TIdInitializerComponent : public TComponent {
 public:
  TIdInitializerComponent();
  // The owner destroys the component with itself (see TComponent).
  explicit TIdInitializerComponent(TComponent* AOwner);

  std::string ClassName() const override { return "TIdInitializerComponent"; }

  // Whether the component is in the platform's design state. This platform has no designer, so
  // it is always false.
  bool InDesignMode() const;

 private:
  // Nothing to set up at this level.
  void Initialize() {}
};

// The common base of the networking components; adds nothing.
class QUILL_EXPORT TIdBaseComponent : public TIdInitializerComponent {
 public:
  TIdBaseComponent() = default;
  explicit TIdBaseComponent(TComponent* AOwner) : TIdInitializerComponent(AOwner) {}

  std::string ClassName() const override { return "TIdBaseComponent"; }
};

}  // namespace quill
