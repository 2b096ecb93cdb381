/*
 * Compiles template text and a set of functions into a shared program, then runs that program
 * against JSON data to give a string. Parse checks the function names, hands them with the
 * built-in names to the parser and keeps the trees; Execute makes a fresh State for the run and
 * walks the main template's tree. In State the Walk methods run statements and append to one
 * output string, while the Eval methods turn pipelines, commands and arguments into Values; both
 * share the variable stack and the node that errors are located at. Break and continue travel
 * upwards as a Flow result, and errors as failed Results that end the run without output. In HTML
 * mode an escaper takes text and values in output order and has to be finished after the walk.
 */
#include "platform/template/template.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/template/funcs.h"
#include "platform/template/html.h"
#include "platform/template/parse.h"

namespace brinmor::platform::tmpl {

namespace {

// What a parse produces and an execution reads.
struct Program {
  // Also the key in Trees under which Execute finds the main template.
  std::string Name;
  // State and the walks hold raw pointers into these trees, so they must stay unchanged and alive
  // for the whole execution.
  std::unique_ptr<TreeSet> Trees;
  // The caller's functions. They are looked up before the built-ins, so an entry here replaces a
  // built-in of the same name.
  FuncMap Funcs;
  bool Html = false;  // output escaped by its HTML context
};

// Template calls and nested control structures deeper than this fail rather than exhaust the stack.
constexpr int kMaxExecDepth = 500;

// Accepts a letter or underscore followed by letters, digits or underscores: "f1" passes, "1f" and
// the empty name do not. Bytes from 0x80 up count as letters, so UTF-8 names pass without being
// decoded.
bool ValidFunctionName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison below
    // without this cast.
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// How a walk ended. Break and continue both stop the lists they pass through on the way up;
// WalkRange is where they are told apart.
enum class Flow { kNormal, kBreak, kContinue };

// The state of one execution. It borrows the program, the output string and the escaper, so all
// three must outlive it. After a failure the depth and the variable stack may be left unbalanced,
// so a State is not to be walked again.
class State {
 public:
  State(const Program& impl, std::string& out, bool missing_key_error, HTMLEscaper* html)
      : impl_(impl), out_(out), name_(impl.Name), missing_key_error_(missing_key_error), html_(html) {}

  // Adds the innermost variable. The caller must push "$" before the first Walk, because "$" is
  // found by the same lookup as other variables.
  void PushVar(std::string name, Value v) { vars_.emplace_back(std::move(name), std::move(v)); }

  Result<Flow> Walk(const Value& dot, const Node* node) {
    switch (node->Type) {
      case NodeType::kAction:
        return WalkAction(dot, static_cast<const ActionNode*>(node));
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode*>(node)->Nodes) {
          BRINMOR_TRY_ASSIGN(Flow flow, Walk(dot, n.get()));
          // The rest of the list is skipped, so in "a{{break}}b" the "b" is not written. The flow
          // is handed on unchanged for the enclosing range to act on.
          if (flow != Flow::kNormal) return flow;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate:
        return WalkTemplate(dot, static_cast<const TemplateNode*>(node));
      case NodeType::kText:
        if (html_ != nullptr) {
          // A failure here is a URL that the last value helped to make: it is reported there.
          Status s = html_->Text(static_cast<const TextNode*>(node)->Text, out_);
          if (!s) return Fail(s.error().Message(), {s.error()});
        } else {
          out_ += static_cast<const TextNode*>(node)->Text;
        }
        return Flow::kNormal;
      default:
        return Fail("unknown node: " + node->String());
    }
  }

 private:
  // Records where an error would be reported. Evaluating a child moves this position, so a method
  // that can still fail after evaluating one sets it again first.
  void At(const Node* node) { node_ = node; }

  // The walks are kept out of line so that each level of nesting costs the stack only what it
  // uses.
  [[gnu::noinline]] Result<Flow> WalkAction(const Value& dot, const ActionNode* action) {
    At(action);
    BRINMOR_TRY_ASSIGN(Value v, EvalPipeline(dot, action->Pipe.get()));
    // A declaration or assignment such as {{$x := 1}} has done its work in EvalPipeline and prints
    // nothing.
    if (!action->Pipe->Decl.empty()) return Flow::kNormal;
    if (html_ == nullptr) {
      out_ += PrintText(v);
      return Flow::kNormal;
    }
    Status s = html_->Value(PrintText(v), out_);
    if (!s) return Fail(s.error().Message(), {s.error()});
    return Flow::kNormal;
  }

  // An execution error, located at the node being evaluated.
  [[gnu::noinline]] Error Fail(const std::string& message, std::vector<Error> causes = {}) const {
    std::string text;
    // No node has been recorded yet when literal text fails ahead of the first action, so there is
    // no position to give.
    if (node_ == nullptr) {
      text = Sprintf("template: %s: %s", name_, message);
    } else {
      // Line and column are counted from the text before the node. The line starts at 1 and the
      // column is a byte offset starting at 0: in "ab\ncd{{.X}}" the field at offset 7 follows a
      // newline at offset 2, which gives 2:4.
      std::string_view before = std::string_view(impl_.Trees->Text).substr(0, node_->Pos);
      size_t nl = before.rfind('\n');
      size_t column = nl == std::string_view::npos ? node_->Pos : node_->Pos - (nl + 1);
      size_t line = 1;
      for (char c : before)
        if (c == '\n') ++line;
      text = Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", impl_.Trees->ParseName, line, column, name_,
                     node_->String(), message);
    }
    return Error::Wrap(std::move(text), std::move(causes));
  }

  // Counts one level of if, with, range or template call: 500 levels pass and the 501st fails.
  // Callers lower depth_ themselves on success; on failure they needn't, as the execution ends.
  Status Enter() {
    if (++depth_ > kMaxExecDepth) return Fail(Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    return Ok();
  }

  [[gnu::noinline]] Result<Flow> WalkIfOrWith(const Value& dot, const BranchNode* node) {
    BRINMOR_TRY(Enter());
    // Taken before the pipeline runs, so a variable declared in the condition, as in {{if $x :=
    // .A}}, is visible in both the body and the else branch and goes away with the block.
    size_t mark = vars_.size();
    BRINMOR_TRY_ASSIGN(Value v, EvalPipeline(dot, node->Pipe.get()));
    // The flow of the chosen branch is returned rather than dropped, which lets a {{break}} inside
    // an if end the range around it. Only with changes dot, and only for its body; the else branch
    // keeps the outer dot.
    Result<Flow> flow = Flow::kNormal;
    if (Truth(v))
      flow = Walk(node->Type == NodeType::kWith ? v : dot, node->List.get());
    else if (node->ElseList)
      flow = Walk(dot, node->ElseList.get());
    // Drops what the block declared. Assignments to outer variables stay, because those entries
    // lie below the mark.
    vars_.resize(mark);
    --depth_;
    return flow;
  }

  [[gnu::noinline]] Result<Flow> WalkRange(const Value& dot, const BranchNode* node) {
    BRINMOR_TRY(Enter());
    At(node);
    // Two marks are needed: this one removes the loop variables when the range ends, while
    // loop_mark lies above them and removes just what one pass of the body declared.
    size_t mark = vars_.size();
    BRINMOR_TRY_ASSIGN(Value v, EvalPipeline(dot, node->Pipe.get()));
    size_t loop_mark = vars_.size();
    const PipeNode& pipe = *node->Pipe;
    // Runs the body once; false when a {{break}} ends the loop.
    auto iteration = [&](const Value& index, const Value& elem) -> Result<bool> {
      // EvalPipeline has already declared or assigned the loop variables with the whole
      // collection; each pass now overwrites them. A single variable takes the element. With two,
      // the first takes the index or key and the second the element: for [7,8] the first pass of
      // "$i, $e" gives 0 and 7.
      if (!pipe.Decl.empty()) {
        if (pipe.IsAssign) {
          BRINMOR_TRY(SetVar(pipe.Decl[0]->Ident[0], pipe.Decl.size() > 1 ? index : elem));
        } else {
          // The top of the stack is the last variable declared, which holds the element, and the
          // entry below it holds the index. This relies on the stack being back at loop_mark when
          // a pass starts.
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (pipe.Decl.size() > 1) {
        if (pipe.IsAssign) {
          BRINMOR_TRY(SetVar(pipe.Decl[1]->Ident[0], elem));
        } else {
          vars_[vars_.size() - 2].second = index;
        }
      }
      Result<Flow> flow = Walk(elem, node->List.get());
      // Done before the error check and after every pass, so that the loop variables are on top
      // again for the next one.
      vars_.resize(loop_mark);
      if (!flow) return flow.error();
      return *flow != Flow::kBreak;
    };
    bool ran = false;
    // A missing value counts as empty and goes to the else branch, whereas a JSON null is not
    // missing and ends in the error below.
    if (!v.Missing()) {
      const Json& j = v.J();
      if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) {
          ran = true;
          BRINMOR_TRY_ASSIGN(bool go_on, iteration(Value::Int(static_cast<int64_t>(i)), v.Child(j[i])));
          if (!go_on) break;
        }
      } else if (j.is_object()) {
        // Objects are visited in byte order of their keys, whatever order the data has: "10" comes
        // before "9". Sorting pointers leaves the data untouched and copies neither keys nor
        // values.
        std::vector<std::pair<const std::string*, const Json*>> items;
        for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(&it.key(), &it.value());
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, elem] : items) {
          ran = true;
          BRINMOR_TRY_ASSIGN(bool go_on, iteration(Value::String(*key), v.Child(*elem)));
          if (!go_on) break;
        }
      } else if (j.is_number_integer()) {
        if (pipe.Decl.size() > 1)
          return Fail(Sprintf("can't use %s to iterate over more than one variable", PrintText(v)));
        // Unsigned values beyond the signed range are capped: 9223372036854775808 becomes
        // 9223372036854775807. Converted directly it would turn negative and the loop would not
        // run at all.
        int64_t n = j.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(j.get<uint64_t>(), INT64_MAX))
                                           : j.get<int64_t>();
        for (int64_t i = 0; i < n; ++i) {
          ran = true;
          Value iv = Value::Int(i);
          BRINMOR_TRY_ASSIGN(bool go_on, iteration(iv, iv));
          if (!go_on) break;
        }
      } else {
        return Fail(Sprintf("range can't iterate over %s", PrintText(v)));
      }
    }
    // Tests whether a pass was started, not whether one completed, so a {{break}} in the first
    // pass does not lead to the else branch.
    if (!ran && node->ElseList) {
      BRINMOR_TRY_ASSIGN(Flow flow, Walk(dot, node->ElseList.get()));
      (void)flow;
    }
    vars_.resize(mark);
    --depth_;
    return Flow::kNormal;
  }

  [[gnu::noinline]] Result<Flow> WalkTemplate(const Value& dot, const TemplateNode* node) {
    At(node);
    auto it = impl_.Trees->Trees.find(node->Name);
    if (it == impl_.Trees->Trees.end()) return Fail(Sprintf("template %q not defined", node->Name));
    BRINMOR_TRY(Enter());
    // Evaluated before the stacks are swapped, since the argument may use the caller's variables.
    // Without an argument the pipe is null and the called template gets a missing value as dot.
    BRINMOR_TRY_ASSIGN(Value new_dot, EvalPipeline(dot, node->Pipe.get()));
    // A called template sees none of the caller's variables.
    std::vector<std::pair<std::string, Value>> saved_vars;
    saved_vars.swap(vars_);
    // Errors raised inside the called template name that template; the caller's name comes back
    // below.
    std::string saved_name = std::exchange(name_, node->Name);
    PushVar("$", new_dot);
    // The result is held until the caller's variables, name and depth are restored. After that an
    // error is passed on, while a break or continue ends here and cannot reach a loop in the
    // caller.
    Result<Flow> flow = Walk(new_dot, it->second.get());
    vars_.swap(saved_vars);
    name_ = std::move(saved_name);
    --depth_;
    if (!flow) return flow.error();
    return Flow::kNormal;
  }

  Result<Value> VarValue(const std::string& name) {
    // Searches from the innermost entry outwards, so a redeclared name hides the earlier one until
    // its block ends.
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) return vars_[i].second;
    return Fail("undefined variable: " + name);
  }
  // Changes the innermost variable of that name in place and declares nothing. An assignment
  // inside an if or range therefore still holds after the block.
  Status SetVar(const std::string& name, const Value& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return Ok();
      }
    }
    return Fail("undefined variable: " + name);
  }

  // Runs the commands from left to right, handing each result to the next command as its last
  // argument: "1 | f 2" calls f with 2 and 1. The first command gets nullopt, which differs from a
  // piped value that is missing.
  Result<Value> EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    At(pipe);
    std::optional<Value> value;
    for (const auto& cmd : pipe->Cmds) {
      BRINMOR_TRY_ASSIGN(Value v, EvalCommand(dot, cmd.get(), value));
      value = v.Unwrapped();
    }
    Value result = value.value_or(Value());
    // Variables are set after all commands have run, so {{$x := f $x}} still reads the earlier $x
    // on its right-hand side.
    for (const auto& var : pipe->Decl) {
      if (pipe->IsAssign) {
        BRINMOR_TRY(SetVar(var->Ident[0], result));
      } else {
        PushVar(var->Ident[0], result);
      }
    }
    return result;
  }

  // Here args includes the term itself, so more than one entry means a real argument. A piped
  // value is refused as well. args may be empty only when nothing is piped, because the message
  // reads args[0].
  Status NotAFunction(std::span<const NodePtr> args, const std::optional<Value>& final) {
    if (args.size() > 1 || final) return Fail("can't give argument to non-function " + args[0]->String());
    return Ok();
  }

  // Dispatches on the first node of the command. Functions receive the arguments after their name;
  // fields, chains and variables receive the whole list with themselves at the front, which is why
  // their checks compare with 1 rather than 0.
  Result<Value> EvalCommand(const Value& dot, const CommandNode* cmd, const std::optional<Value>& final) {
    const Node* first = cmd->Args[0].get();
    std::span<const NodePtr> args(cmd->Args);
    switch (first->Type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args.subspan(1), final);
      case NodeType::kPipe:
        BRINMOR_TRY(NotAFunction(args, final));
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default:
        break;
    }
    At(first);
    BRINMOR_TRY(NotAFunction(args, final));
    switch (first->Type) {
      case NodeType::kBool:
        return Value::Bool(static_cast<const BoolNode*>(first)->Value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Fail("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return Value::String(static_cast<const StringNode*>(first)->Text);
      default:
        return Fail(Sprintf("can't evaluate command %q", first->String()));
    }
  }

  Result<Value> IdealConstant(const NumberNode* n) {
    At(n);
    switch (n->Kind) {
      case NumberNode::Kind::kFloat: return Value::Own(Json(n->FloatValue));
      case NumberNode::Kind::kInt: return Value::Int(n->IntValue);
      // An integer literal above INT64_MAX, such as 9223372036854775808, parses but has no signed
      // value, so using it is an error at execution.
      case NumberNode::Kind::kUint: break;
    }
    return Fail(n->Text + " overflows int");
  }

  Result<Value> EvalFieldNode(const Value& dot, const FieldNode* field, std::span<const NodePtr> args,
                              const std::optional<Value>& final) {
    At(field);
    return EvalFieldChain(dot, field->Ident, args, final);
  }

  Result<Value> EvalChainNode(const Value& dot, const ChainNode* chain, std::span<const NodePtr> args,
                              const std::optional<Value>& final) {
    At(chain);
    if (chain->Operand->Type == NodeType::kNil) return Fail("indirection through explicit nil in " + chain->String());
    BRINMOR_TRY_ASSIGN(Value receiver, EvalArg(dot, chain->Operand.get()));
    // Evaluating the operand moved the error position, and a failing field should be reported at
    // the chain.
    At(chain);
    return EvalFieldChain(receiver, chain->Field, args, final);
  }

  Result<Value> EvalVariableNode(const Value& dot, const VariableNode* var, std::span<const NodePtr> args,
                                 const std::optional<Value>& final) {
    (void)dot;
    At(var);
    BRINMOR_TRY_ASSIGN(Value value, VarValue(var->Ident[0]));
    // A bare variable is a plain value and takes no arguments. With fields, "$x.A.B" looks up "$x"
    // and then follows A and B from its value.
    if (var->Ident.size() == 1) {
      BRINMOR_TRY(NotAFunction(args, final));
      return value;
    }
    return EvalFieldChain(value, std::span<const std::string>(var->Ident).subspan(1), args, final);
  }

  // Follows the names from left to right, each result being the receiver of the next. Arguments
  // and the piped value go to the last name alone. ident must not be empty.
  Result<Value> EvalFieldChain(Value receiver, std::span<const std::string> ident, std::span<const NodePtr> args,
                               const std::optional<Value>& final) {
    for (size_t i = 0; i + 1 < ident.size(); ++i) {
      BRINMOR_TRY_ASSIGN(receiver, EvalField(ident[i], {}, std::nullopt, receiver));
    }
    return EvalField(ident.back(), args, final, receiver);
  }

  Result<Value> EvalField(const std::string& name, std::span<const NodePtr> args, const std::optional<Value>& final,
                          const Value& receiver) {
    // Missing carries through a chain while null stops it: without the missing-key option, .a.b on
    // {} is missing, but on {"a":null} it fails at b.
    if (receiver.Missing()) return Value();
    const Json& j = receiver.J();
    if (j.is_null()) return Fail(Sprintf("nil pointer evaluating %s.%s", TypeName(receiver), name));
    if (j.is_object()) {
      if (args.size() > 1 || final) return Fail(name + " is not a method but has arguments");
      auto it = j.find(name);
      if (it == j.end()) {
        if (missing_key_error_) return Fail(Sprintf("map has no entry for key %q", name));
        return Value();
      }
      return receiver.Child(*it);
    }
    return Fail(Sprintf("can't evaluate field %s in type %s", name, TypeName(receiver)));
  }

  // Evaluates a node in argument position. Fields, variables and functions get no arguments of
  // their own here; a call with arguments has to be a parenthesised pipeline.
  Result<Value> EvalArg(const Value& dot, const Node* n) {
    At(n);
    switch (n->Type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        // As an argument nil is a JSON null, which is distinct from a missing value. As a command
        // on its own it is rejected in EvalCommand.
        return Value::Own(Json());
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(n), {}, std::nullopt);
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, std::nullopt);
      case NodeType::kPipe:
        return EvalPipeline(dot, static_cast<const PipeNode*>(n));
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, std::nullopt);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, std::nullopt);
      case NodeType::kBool:
        return Value::Bool(static_cast<const BoolNode*>(n)->Value);
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return Value::String(static_cast<const StringNode*>(n)->Text);
      default:
        return Fail(Sprintf("can't handle %s for arg", n->String()));
    }
  }

  // Calls the function `ident` with `args` (the nodes after its name) and the piped value; `call`
  // is the node that errors of the call itself are reported at.
  Result<Value> EvalFunction(const Value& dot, const IdentifierNode* ident, const Node* call,
                             std::span<const NodePtr> args, const std::optional<Value>& final) {
    At(ident);
    const std::string& name = ident->Name;
    // The piped value counts as an argument: .X | printf "%v" has one written argument and num_in
    // is 2.
    size_t num_in = args.size() + (final ? 1 : 0);
    auto user = impl_.Funcs.find(name);
    if (user != impl_.Funcs.end()) {
      std::vector<Json> argv;
      argv.reserve(num_in);
      for (const auto& a : args) {
        BRINMOR_TRY_ASSIGN(Value v, EvalArg(dot, a.get()));
        // The caller's functions work on plain JSON, so a missing argument reaches them as null
        // and they cannot tell the two apart.
        argv.push_back(v.Missing() ? Json() : v.J());
      }
      if (final) argv.push_back(final->Missing() ? Json() : final->J());
      Result<Json> r = CallUser(user->second, argv);
      if (!r) {
        At(call);
        return Fail(Sprintf("error calling %s: %s", name, r.error().Message()), {r.error()});
      }
      return Value::Own(std::move(*r));
    }
    const BuiltinInfo* builtin = FindBuiltin(name);
    if (builtin == nullptr) return Fail(Sprintf("%q is not a defined function", name));
    if (builtin->Variadic) {
      if (num_in < builtin->MinArgs)
        return Fail(Sprintf("wrong number of args for %s: want at least %d got %d", name, builtin->MinArgs,
                            args.size()));
    } else if (num_in != builtin->MinArgs) {
      return Fail(Sprintf("wrong number of args for %s: want %d got %d", name, builtin->MinArgs, num_in));
    }
    // Handled before the null Fn test, as the branch below treats a built-in without an Fn as "or"
    // if it has that name and as "and" otherwise.
    if (name == "call") return CallBuiltin(dot, call, args, final);
    if (builtin->Fn == nullptr) {
      // and, or: evaluate no further than the first argument that decides.
      bool is_or = name == "or";
      Value v;
      for (const auto& a : args) {
        BRINMOR_TRY_ASSIGN(v, EvalArg(dot, a.get()));
        // "or" stops at the first true argument and "and" at the first false one, returning that
        // argument itself rather than a bool. In {{or .A .B}} a true .A leaves .B unevaluated. If
        // none decides, the last value is the result, the piped one if there is one.
        if (Truth(v) == is_or) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Value> argv;
    argv.reserve(num_in);
    for (size_t i = 0; i < args.size(); ++i) {
      BRINMOR_TRY_ASSIGN(Value v, EvalArg(dot, args[i].get()));
      // The format is checked before the later arguments are evaluated, so a bad format is
      // reported ahead of an error in one of them.
      if (i == 0 && name == "printf") BRINMOR_TRY(CheckFormat(args[0].get(), v));
      argv.push_back(std::move(v));
    }
    if (final) {
      // With no written arguments the piped value is the format, as in "%d" | printf. Otherwise
      // the format is the first argument and the piped value is appended last.
      if (args.empty() && name == "printf") BRINMOR_TRY(CheckFormat(nullptr, *final));
      argv.push_back(*final);
    }
    Result<Value> r = builtin->Fn(argv);
    if (!r) {
      At(call);
      return Fail(Sprintf("error calling %s: %s", name, r.error().Message()), {r.error()});
    }
    return r;
  }

  // call: template data holds no functions, so a call always fails, naming what was called.
  [[gnu::noinline]] Result<Value> CallBuiltin(const Value& dot, const Node* call, std::span<const NodePtr> args,
                                              const std::optional<Value>& final) {
    Value fn;
    std::string callee;
    // args and final must not both be empty, since the callee is then read from final. A piped
    // callee has no source text to quote, so the error describes its value instead.
    if (args.empty()) {
      fn = *final;
      if (fn.Missing()) callee = "<invalid Value>";
      else if (fn.J().is_string()) callee = fn.J().get<std::string>();
      else callee = "<" + ConcreteTypeName(fn.J()) + " Value>";
    } else {
      BRINMOR_TRY_ASSIGN(fn, EvalArg(dot, args[0].get()));
      callee = args[0]->String();
    }
    // The results are not used, but an argument that fails reports its own error before the one
    // for the call.
    for (size_t i = 1; i < args.size(); ++i) BRINMOR_TRY(EvalArg(dot, args[i].get()));
    At(call);
    if (fn.Missing() || fn.J().is_null()) return Fail("error calling call: call of nil");
    return Fail(Sprintf("error calling call: non-function %s of type %s", callee, ConcreteTypeName(fn.J())));
  }

  // printf's format is a string.
  Status CheckFormat(const Node* n, const Value& v) {
    // A number or bool written as the format is quoted as it stands in the template. Other values
    // are judged by the type they evaluated to.
    if (n != nullptr && (n->Type == NodeType::kNumber || n->Type == NodeType::kBool))
      return Fail("expected string; found " + n->String());
    if (v.Missing() || v.J().is_null()) return Fail("invalid value; expected string");
    if (!v.J().is_string()) return Fail("wrong type for value; expected string; got " + ConcreteTypeName(v.J()));
    return Ok();
  }

  // Turns a std::exception thrown by the caller's function into an Error, so that it is reported
  // with the template position like other failures.
  static Result<Json> CallUser(const Func& f, std::span<const Json> args) {
    try {
      return f(args);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  const Program& impl_;
  std::string& out_;
  std::string name_;  // the template being executed
  bool missing_key_error_ = false;
  HTMLEscaper* html_;  // null for text templates
  // A stack searched by name from the back. Blocks note its size on entry and cut it back on exit;
  // a template call swaps in an empty one.
  std::vector<std::pair<std::string, Value>> vars_;
  // Null until the first node is recorded.
  const Node* node_ = nullptr;
  int depth_ = 0;
};

}  // namespace

struct Template::Impl : Program {};

Result<Template> Template::ParseHTML(std::string name, std::string_view text, const FuncMap& funcs) {
  BRINMOR_TRY_ASSIGN(Template t, Parse(std::move(name), text, funcs));
  // The object was created non-const in Parse and this is still its sole owner, so writing through
  // the cast is well defined. It has to happen before the template is handed out, as copies may
  // share the program.
  std::const_pointer_cast<Impl>(t.impl_)->Html = true;
  return t;
}

Result<Template> Template::Parse(std::string name, std::string_view text, const FuncMap& funcs) {
  std::set<std::string, std::less<>> names;
  // The parser gets the built-in and caller names together and uses them to reject unknown
  // functions at parse time.
  for (const auto& b : Builtins()) names.emplace(b.Name);
  for (const auto& [fname, f] : funcs) {
    if (!ValidFunctionName(fname)) return Errorf("function name %q is not a valid identifier", fname);
    if (!f) return Errorf("value for %s not a function", fname);
    names.insert(fname);
  }
  auto impl = std::make_shared<Impl>();
  // Copied here because the name is moved into the parser below.
  impl->Name = name;
  impl->Funcs = funcs;
  BRINMOR_TRY_ASSIGN(impl->Trees, ParseText(std::move(name), text, names));
  return Template(std::move(impl));
}

Result<std::string> Template::Execute(const nlohmann::ordered_json& data) const { return Execute(data, {}); }

Result<std::string> Template::Execute(const nlohmann::ordered_json& data, ExecuteOptions options) const {
  std::string out;
  // A new escaper for each execution, declared before State, which keeps a pointer to it.
  std::optional<HTMLEscaper> html;
  if (impl_->Html) html.emplace();
  State state(*impl_, out, options.MissingKeyError, html ? &*html : nullptr);
  // Null data becomes a missing dot, so .A on it is missing instead of failing as a field of null.
  Value dot = data.is_null() ? Value() : Value::Of(data);
  state.PushVar("$", dot);
  auto it = impl_->Trees->Trees.find(impl_->Name);
  if (it == impl_->Trees->Trees.end()) return Errorf("template: %s: %q is an incomplete or empty template",
                                                     impl_->Name, impl_->Name);
  BRINMOR_TRY(state.Walk(dot, it->second.get()));
  if (html) {
    // Runs after the whole walk, when no more output will follow. An error here discards the
    // output even though the walk succeeded.
    Status finished = html->Finish();
    if (!finished) return Errorf("template: %s: %w", impl_->Name, finished.error());
  }
  return out;
}

const std::string& Template::Name() const { return impl_->Name; }

}  // namespace brinmor::platform::tmpl
