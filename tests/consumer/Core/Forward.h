#pragma once

// The consumer's own Core/Forward.h: an application with folders named like the library's must
// still get the library's headers when it includes <quill/...>, and its own header here.
namespace consumer {
inline constexpr int kOwnForwardHeader = 1;
}
