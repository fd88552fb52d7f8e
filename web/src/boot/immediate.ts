/**
 * Source of the small classic script that gives the page `setImmediate` before any module runs.
 *
 * React's scheduler queues its work with `setImmediate` when there is one and with a
 * `MessageChannel` otherwise. In WebKitGTK a message port is not the page's own: every message
 * travels through the network process and back, so each state change (the connection timer's
 * tick, every traffic sample) woke a third process and its allocator's scavenger. Measured on the
 * connected dashboard at rest, that was about half of the page's remaining idle CPU. A message the
 * window posts to itself stays in the page, is not clamped like a nested timer and runs after the
 * browser has had its turn, as a port message would.
 *
 * It must run before the scheduler's module is evaluated (that module reads `setImmediate` once),
 * hence a head script of its own rather than an import. A browser that has `setImmediate` keeps it.
 */
export const IMMEDIATE_MESSAGE = 'tavrel:immediate';

export function buildImmediateScript(): string {
  return (
    '(function(w){' +
    'if(typeof w.setImmediate==="function")return;' +
    `var key=${JSON.stringify(IMMEDIATE_MESSAGE)},next=1,tasks=new Map(),posted=false;` +
    'w.addEventListener("message",function(e){' +
    // Only the key is checked: a frame that posted it too would just run the queue a little early.
    'if(e.data!==key)return;' +
    'e.stopImmediatePropagation();posted=false;' +
    // Tasks queued while these run wait for the next message, so the browser can paint between.
    'var due=Array.from(tasks.keys());' +
    'for(var i=0;i<due.length;i++){var run=tasks.get(due[i]);if(!run)continue;tasks.delete(due[i]);' +
    'try{run();}catch(err){setTimeout(function(){throw err;});}}' +
    '},true);' +
    'w.setImmediate=function(fn){' +
    'var args=Array.prototype.slice.call(arguments,1),id=next++;' +
    'tasks.set(id,function(){fn.apply(null,args);});' +
    'if(!posted){posted=true;w.postMessage(key,"*");}' +
    'return id;};' +
    'w.clearImmediate=function(id){tasks.delete(id);};' +
    '})(window);\n'
  );
}
