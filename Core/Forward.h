// Forward declarations of the connection layer's classes, so that headers can name them without
// pulling in their definitions. Add a line here when a unit of Core/ gains a class others refer to.
#pragma once

namespace quill {

class TIdBuffer;
class TIdInitializerComponent;
class TIdBaseComponent;
class TIdComponent;
class TIdAntiFreezeBase;
class TIdConnectionIntercept;
class TIdIOHandler;

}  // namespace quill
