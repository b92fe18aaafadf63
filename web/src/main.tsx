import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { productName } from "./api";
import { SignIn } from "./sign-in";
import "./style.css";

const defaultProductName = "Fernholt";

function App() {
  const [name, setName] = useState(defaultProductName);
  useEffect(() => {
    productName(defaultProductName).then(setName);
  }, []);

  return (
    <main class="page">
      <header class="brand">
        <img src="/fernholt-mark.svg" alt="" width="56" height="56" />
        <h1>{name}</h1>
      </header>
      <SignIn />
      <footer class="maker">
        <img src="/oskavel-mark.svg" alt="Oskavel" width="24" height="24" />
      </footer>
    </main>
  );
}

render(<App />, document.getElementById("app")!);
